// The npm reference server with the sio-test-server contract, as a benchmark peer.
// Usage: node peer_node.mjs PORT [PING_INTERVAL_S PING_TIMEOUT_S]
import { createServer } from "node:http";
import { Server } from "socket.io";

const [port, pingInterval = 25, pingTimeout = 20] = process.argv.slice(2).map(Number);
const http = createServer((req, res) => {
  if (req.url === "/health") res.end("ok");
});
const io = new Server(http, {
  cors: { origin: "*" }, pingInterval: pingInterval * 1000, pingTimeout: pingTimeout * 1000,
});
const nsp = io.of("/liveview");
nsp.use((socket, next) => {
  const auth = socket.handshake.auth;
  next(auth && auth.reject === true ? new Error("rejected") : undefined);
});
nsp.on("connection", (socket) => {
  socket.emit("welcome", { sid: socket.id, auth: socket.handshake.auth });
  socket.on("hello", (data, ack) => {
    socket.emit("hello_reply", { echo: data });
    nsp.emit("broadcast", { from: socket.id, data });
    if (typeof ack === "function") ack(data);
  });
  socket.on("kick_me", () => socket.disconnect(true));
  socket.on("publish", (data) => nsp.emit("tick", data));
  socket.on("bench_burst", async ({ count, size }) => {
    const pad = "x".repeat(size);
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) {
      nsp.emit("tick", { seq: i, ts: performance.timeOrigin + performance.now(), pad });
      await new Promise((resolve) => setImmediate(resolve));  // let the writes go out between ticks
    }
    nsp.emit("bench_done", { count, server_s: Number(process.hrtime.bigint() - start) / 1e9 });
  });
});
http.listen(port, "127.0.0.1", () => console.log(`listening on ${http.address().port}`));
