// N viewers of the live view counting the reporter's section records that
// reach them, with each record's way from the fake job (its "sent_at") to
// the viewer. Prints "ready" once all are connected, then one JSON line
// once every viewer got "terminate".
// Usage: node viewers.mjs URL N
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(join(here, "../../tests/server/socketio/clients/package.json"));
const { io } = require("socket.io-client");

const [url, n] = [process.argv[2], Number(process.argv[3])];
const latencies = [];
let records = 0, firstSent = Infinity, lastSeen = 0, connected = 0, ended = 0;
const nowMs = () => performance.timeOrigin + performance.now();
const sockets = [];
for (let i = 0; i < n; i++) {
  const socket = io(url + "/liveview", { transports: ["websocket"], forceNew: true, reconnection: false });
  sockets.push(socket);
  socket.on("connect", () => {
    if (++connected === n) console.log("ready");
  });
  socket.on("liveview", (m) => {
    if (m.cmd !== "section") return;
    const now = nowMs();
    records++;
    firstSent = Math.min(firstSent, m.data.sent_at);
    lastSeen = Math.max(lastSeen, now);
    latencies.push(now - m.data.sent_at);
  });
  socket.on("terminate", () => {
    if (++ended < n) return;
    latencies.sort((a, b) => a - b);
    const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
    const seconds = (lastSeen - firstSent) / 1000;
    console.log(JSON.stringify({
      viewers: n, deliveries: records, records_per_viewer: records / n,
      records_per_s: Math.round(records / n / seconds), deliveries_per_s: Math.round(records / seconds),
      latency_ms_p50: +q(0.5).toFixed(2), latency_ms_p99: +q(0.99).toFixed(2),
    }));
    for (const s of sockets) s.disconnect();
  });
}
