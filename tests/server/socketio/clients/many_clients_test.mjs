// 500 real clients at once: one broadcast reaches every one of them, and the
// server's memory returns to its start level once they have left.
// Usage: node many_clients_test.mjs PATH/TO/sio-test-server
import assert from "node:assert/strict";
import { test, after, before } from "node:test";
import { io } from "socket.io-client";
import { startServer, once, sleep } from "./server.mjs";

const binary = process.argv[2] ?? process.env.SIO_TEST_SERVER;
const CLIENTS = 500;
let server;
before(async () => { server = await startServer(binary); });
after(async () => { await server.stop(); });

async function connectAll(n) {
  const sockets = [];
  for (let i = 0; i < n; i += 50) {
    const batch = Array.from({ length: Math.min(50, n - i) }, () =>
      io(server.url + "/liveview", { transports: ["websocket"], forceNew: true, reconnection: false }));
    await Promise.all(batch.map((s) => once(s, "welcome", 20000)));
    sockets.push(...batch);
  }
  return sockets;
}

async function leaveAll(sockets) {
  for (const s of sockets) s.disconnect();
  await sleep(500);
}

test(`${CLIENTS} clients get one broadcast; memory returns after they leave`, async () => {
  // a first round warms up what the server keeps for its lifetime
  await leaveAll(await connectAll(CLIENTS));
  const start = server.rssKiB();
  for (let round = 0; round < 2; round++) {
    const sockets = await connectAll(CLIENTS);
    const got = sockets.map((s) => once(s, "tick", 20000));
    sockets[0].emit("publish", { round });
    const ticks = await Promise.all(got);
    assert.equal(ticks.length, CLIENTS);
    assert.ok(ticks.every((t) => t.round === round));
    const peak = server.rssKiB();
    await leaveAll(sockets);
    const end = server.rssKiB();
    console.log(`round ${round}: start ${start} KiB, with clients ${peak} KiB, after ${end} KiB`);
    assert.ok(end <= start + 1024, `memory after the clients left: ${end} KiB, start ${start} KiB`);
  }
  assert.ok(server.alive());
});
