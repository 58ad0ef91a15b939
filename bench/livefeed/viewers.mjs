// N viewers of a live view, each following one file ("tasklog" command):
// counts the lines each receives and the append-to-viewer latency of each
// line (lines carry their append time). Prints one JSON line.
// Usage: node viewers.mjs URL N SECONDS FILE_PATTERN
//   FILE_PATTERN: a file name, or one with "{}" replaced by the viewer's index.
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(join(here, "../../tests/server/socketio/clients/package.json"));
const { io } = require("socket.io-client");

const [url, n, seconds, pattern] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]), process.argv[5]];
const latencies = [];
const received = new Array(n).fill(0);
const sockets = [];
let ready = 0;
for (let i = 0; i < n; i++) {
  const socket = io(url + "/liveview", { transports: ["websocket"], forceNew: true, reconnection: false });
  let rest = "";
  socket.on("liveview", (m) => {
    if (m.cmd === "tail_start") ready++;
    if (m.cmd !== "tasklog") return;
    const now = Date.now();
    const text = rest + m.data;
    const lines = text.split("\n");
    rest = lines.pop();
    for (const line of lines) {
      const parts = line.split(" ");
      if (parts.length < 3) continue;
      received[i]++;
      latencies.push(now - Number(parts[1]));
    }
  });
  socket.on("connect", () => socket.emit("liveview", { cmd: "tasklog", data: pattern.replace("{}", String(i)) }));
  sockets.push(socket);
}
const t0 = Date.now();
while (ready < n && Date.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 50));
process.stdout.write(`ready ${ready}\n`);
const start = Date.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
const took = (Date.now() - start) / 1000;
latencies.sort((a, b) => a - b);
const pct = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : null);
const total = received.reduce((a, b) => a + b, 0);
console.log(JSON.stringify({
  viewers: n, ready, seconds: took, lines_received: total, lines_per_s: Math.round(total / took),
  min_lines_per_viewer: Math.min(...received), p50_ms: pct(0.5), p99_ms: pct(0.99),
}));
for (const s of sockets) s.disconnect();
process.exit(0);
