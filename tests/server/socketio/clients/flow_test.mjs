// Flow control and task handles of the Socket.IO layer, with the official
// JavaScript client against sio-test-server.
// Usage: node flow_test.mjs PATH/TO/sio-test-server
import assert from "node:assert/strict";
import { test } from "node:test";
import { io } from "socket.io-client";
import { startServer, once, sleep } from "./server.mjs";

const binary = process.argv[2] ?? process.env.SIO_TEST_SERVER;

async function connect(server, transports) {
  const socket = io(server.url + "/liveview", { transports, forceNew: true, reconnection: false, timeout: 5000 });
  await once(socket, "connect");
  return socket;
}

for (const transports of [["websocket"], ["polling"]]) {
  test(`${transports[0]}: awaited sends never overrun a small queue cap`, async () => {
    // 300 events of 4 KiB against a 64 KiB cap: unpaced they would overflow it.
    const server = await startServer(binary, [], { SIO_TEST_MAX_QUEUED: String(64 * 1024) });
    try {
      const socket = await connect(server, transports);
      const seen = [];
      socket.on("flood", (m) => seen.push(m.i));
      const done = once(socket, "flood_done", 30000);
      socket.emit("paced_flood", { count: 300, size: 4096 });
      assert.deepEqual(await done, { count: 300 });
      assert.deepEqual(seen, Array.from({ length: 300 }, (_, i) => i));
      assert.ok(socket.connected);
      socket.disconnect();
    } finally {
      await server.stop();
    }
  });
}

test("a task handle cancels its own task only", async () => {
  const server = await startServer(binary);
  try {
    const socket = await connect(server, ["websocket"]);
    const ends = [];
    socket.on("hold_end", (m) => ends.push(m));
    for (let i = 0; i < 2; i++) {
      const held = once(socket, "held");
      socket.emit("hold");
      assert.deepEqual(await held, { running: true });
    }
    socket.emit("cancel_holds");
    for (let i = 0; i < 50 && ends.length < 2; i++) await sleep(20);
    assert.deepEqual(ends, [{ cancelled: true }, { cancelled: true }]);
    // The client's other work goes on.
    assert.deepEqual(await socket.timeout(5000).emitWithAck("hello", 1), 1);
    socket.disconnect();
  } finally {
    await server.stop();
  }
});

test("events past the per-client task cap are dropped, the client stays", async () => {
  const server = await startServer(binary, [], { SIO_TEST_MAX_TASKS: "2" });
  try {
    const socket = await connect(server, ["websocket"]);
    for (let i = 0; i < 2; i++) {
      const held = once(socket, "held");
      socket.emit("hold");
      await held;
    }
    await assert.rejects(socket.timeout(500).emitWithAck("hello", 1));
    assert.ok(socket.connected);
    // Another client is not limited by this one's tasks.
    const other = await connect(server, ["websocket"]);
    assert.deepEqual(await other.timeout(5000).emitWithAck("hello", 2), 2);
    other.disconnect();
    socket.disconnect();
  } finally {
    await server.stop();
  }
});
