// Broadcast load generator: CLIENTS real socket.io-client WebSocket connections
// spread over WORKERS processes.
// 1. Throughput: one client asks for a burst of COUNT ticks of SIZE bytes
//    ("bench_burst"); deliveries per second run from the request to the last
//    tick received by any client. The clients are the limit when the server is
//    fast, so run.sh also reports the server's CPU time.
// 2. Latency: one client publishes timestamped ticks ("publish") at a steady
//    RATE deliveries per second in total, below what the clients can take, for
//    SECONDS; latency is receive time minus publish time (one machine, one clock).
// Usage: node loadgen.mjs URL CLIENTS COUNT SIZE [WORKERS [RATE [SECONDS]]] -> one JSON line
import { fork } from "node:child_process";
import { io } from "socket.io-client";

const now = () => performance.timeOrigin + performance.now();

async function worker() {
  process.on("uncaughtException", (e) => { console.error("loadgen worker:", e.message); process.exit(1); });
  const { url, clients, count } = JSON.parse(process.env.LOADGEN_WORKER);
  const sockets = [];
  let burst = { received: 0, done: 0, last: 0 };
  let latencies = [];
  let publishing = false;
  for (let i = 0; i < clients; i++) {
    const s = io(url + "/liveview", { transports: ["websocket"], forceNew: true, reconnection: false });
    s.on("tick", (t) => {
      const at = now();
      if (publishing) {
        latencies.push(at - t.ts);
      } else {
        burst.received++;
        burst.last = at;
      }
    });
    s.on("bench_done", () => {
      if (++burst.done === clients) process.send({ type: "burst", received: burst.received, last: burst.last });
    });
    sockets.push(s);
    await new Promise((resolve, reject) => { s.once("welcome", resolve); s.once("connect_error", reject); });
  }
  process.send({ type: "ready" });
  process.on("message", async (m) => {
    if (m.type === "burst") sockets[0].emit("bench_burst", { count, size: m.size });
    if (m.type === "latency") publishing = true;
    if (m.type === "publish") {
      const interval = 1000 / m.per_second;
      const end = now() + m.seconds * 1000;
      for (let next = now(); next < end; next += interval) {
        await new Promise((r) => setTimeout(r, Math.max(0, next - now())));
        sockets[0].emit("publish", { ts: now(), pad: m.pad });
      }
    }
    if (m.type === "collect") process.send({ type: "latencies", latencies });
    if (m.type === "exit") { sockets.forEach((s) => s.disconnect()); setTimeout(() => process.exit(0), 100); }
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const next = (child, type) => new Promise((resolve) => {
  const on = (m) => { if (m.type === type) { child.off("message", on); resolve(m); } };
  child.on("message", on);
});

async function main() {
  const [url, ...nums] = process.argv.slice(2);
  const [clients, count, size, workers = 4, rate = 10000, seconds = 3] = nums.map(Number);
  const share = Array.from({ length: workers }, (_, i) => Math.floor(clients / workers) + (i < clients % workers ? 1 : 0));
  const children = share.filter((n) => n > 0).map((n) =>
    fork(new URL(import.meta.url).pathname, [], { env: { ...process.env, LOADGEN_WORKER: JSON.stringify({ url, clients: n, count }) } }));
  const timeout = setTimeout(() => { console.error("loadgen: timed out"); process.exit(1); }, 300000);
  await Promise.all(children.map((c) => next(c, "ready")));

  const bursts = children.map((c) => next(c, "burst"));
  const start = now();
  children[0].send({ type: "burst", size });
  const done = await Promise.all(bursts);
  const burstSeconds = (Math.max(...done.map((d) => d.last)) - start) / 1000;
  const delivered = done.reduce((n, d) => n + d.received, 0);

  await sleep(500);
  children.forEach((c) => c.send({ type: "latency" }));
  children[0].send({ type: "publish", per_second: rate / clients, seconds, pad: "x".repeat(size) });
  await sleep(seconds * 1000 + 1000);
  const all = (await Promise.all(children.map((c) => { const r = next(c, "latencies"); c.send({ type: "collect" }); return r; })))
    .flatMap((m) => m.latencies).sort((a, b) => a - b);
  clearTimeout(timeout);
  children.forEach((c) => c.send({ type: "exit" }));
  const pct = (p) => Number(all[Math.min(all.length - 1, Math.floor(p * all.length))].toFixed(2));
  console.log(JSON.stringify({
    clients, count, size, deliveries: delivered, expected: clients * count,
    burst_s: Number(burstSeconds.toFixed(3)), deliveries_per_s: Math.round(delivered / burstSeconds),
    latency_rate_per_s: rate, latency_samples: all.length, p50_ms: pct(0.5), p99_ms: pct(0.99),
  }));
}

if (process.env.LOADGEN_WORKER) worker(); else main();
