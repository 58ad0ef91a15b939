// The official JavaScript client against sio-test-server, over WebSocket only,
// polling only, and polling with the upgrade.
// Usage: node js_client_test.mjs PATH/TO/sio-test-server
import assert from "node:assert/strict";
import { test, after, before } from "node:test";
import { io } from "socket.io-client";
import { startServer, once } from "./server.mjs";

const binary = process.argv[2] ?? process.env.SIO_TEST_SERVER;
let server;
before(async () => { server = await startServer(binary); });
after(async () => { await server.stop(); });

const modes = {
  websocket: { transports: ["websocket"] },
  polling: { transports: ["polling"] },
  upgrade: { transports: ["polling", "websocket"] },
};

function client(mode, nsp = "/liveview", extra = {}) {
  return io(server.url + nsp, { ...modes[mode], forceNew: true, reconnection: false, timeout: 5000, ...extra });
}

async function connected(mode, auth) {
  const socket = client(mode, "/liveview", { auth });
  const welcome = once(socket, "welcome");
  await once(socket, "connect");
  return { socket, welcome: await welcome };
}

for (const mode of Object.keys(modes)) {
  test(`${mode}: connect, welcome with auth, emit with ack`, async () => {
    const { socket, welcome } = await connected(mode, { token: "abc" });
    assert.deepEqual(welcome, { sid: socket.id, auth: { token: "abc" } });
    const reply = once(socket, "hello_reply");
    const ack = await socket.timeout(5000).emitWithAck("hello", { n: 1, s: "é" });
    assert.deepEqual(ack, { n: 1, s: "é" });
    assert.deepEqual(await reply, { echo: { n: 1, s: "é" } });
    if (mode === "upgrade") {
      if (socket.io.engine.transport.name !== "websocket") await once(socket.io.engine, "upgrade");
      assert.equal(socket.io.engine.transport.name, "websocket");
      // still working after the upgrade
      assert.deepEqual(await socket.timeout(5000).emitWithAck("hello", 2), 2);
    }
    socket.disconnect();
  });

  test(`${mode}: a broadcast reaches two clients`, async () => {
    const a = await connected(mode);
    const b = await connected(mode);
    const ticks = [once(a.socket, "tick"), once(b.socket, "tick")];
    const fromHello = once(b.socket, "broadcast");
    a.socket.emit("publish", { x: [1, 2] });
    assert.deepEqual(await Promise.all(ticks), [{ x: [1, 2] }, { x: [1, 2] }]);
    a.socket.emit("hello", "hi");
    assert.deepEqual(await fromHello, { from: a.socket.id, data: "hi" });
    a.socket.disconnect();
    b.socket.disconnect();
  });

  test(`${mode}: disconnected by the server`, async () => {
    const { socket } = await connected(mode);
    const reason = once(socket, "disconnect");
    socket.emit("kick_me");
    assert.equal(await reason, "io server disconnect");
    assert.equal(socket.connected, false);
  });

  test(`${mode}: refused on an unknown namespace and by the connect check`, async () => {
    const unknown = client(mode, "/nope");
    assert.equal((await once(unknown, "connect_error")).message, "Invalid namespace");
    unknown.disconnect();
    const rejected = client(mode, "/liveview", { auth: { reject: true } });
    assert.equal((await once(rejected, "connect_error")).message, "rejected");
    rejected.disconnect();
  });
}

test("the server survived every client", () => {
  assert.ok(server.alive());
});
