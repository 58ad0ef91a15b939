// Engine.IO / Socket.IO wire checks against sio-test-server over plain HTTP
// and WebSocket: handshake, error answers, limits, heartbeat, origins.
// Usage: node raw_protocol_test.mjs PATH/TO/sio-test-server
import assert from "node:assert/strict";
import http from "node:http";
import { test, after, before } from "node:test";
import WebSocket from "ws";
import { startServer, once, sleep } from "./server.mjs";

const binary = process.argv[2] ?? process.env.SIO_TEST_SERVER;
let server;
before(async () => { server = await startServer(binary); });
after(async () => { await server.stop(); });

function request(srv, method, query, { headers = {}, body, path = "/socket.io/" } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: srv.port, method, path: path + query, headers, agent: false },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (data += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const POLL = "?EIO=4&transport=polling";

async function handshake(srv = server) {
  const res = await request(srv, "GET", POLL);
  assert.equal(res.status, 200);
  return JSON.parse(res.body.slice(1)).sid;
}

// A polling session joined to /liveview with its welcome drained.
async function joined(srv = server) {
  const sid = await handshake(srv);
  assert.equal((await request(srv, "POST", `${POLL}&sid=${sid}`, { body: "40/liveview," })).body, "ok");
  const res = await request(srv, "GET", `${POLL}&sid=${sid}`);
  assert.match(res.body, /^40\/liveview,\{"sid":"[^"]+"\}\x1e42\/liveview,\["welcome"/);
  return sid;
}

const errorOf = (res) => ({ status: res.status, body: JSON.parse(res.body) });

test("polling handshake has exactly the five keys", async () => {
  const res = await request(server, "GET", POLL + "&t=abc&j=0");
  assert.equal(res.status, 200);
  assert.match(res.headers["content-type"], /^text\/plain; charset=UTF-8/);
  assert.equal(res.body[0], "0");
  const open = JSON.parse(res.body.slice(1));
  assert.deepEqual(Object.keys(open).sort(), ["maxPayload", "pingInterval", "pingTimeout", "sid", "upgrades"]);
  assert.deepEqual(open.upgrades, ["websocket"]);
  assert.equal(open.pingInterval, 25000);
  assert.equal(open.pingTimeout, 20000);
  assert.equal(open.maxPayload, 1000000);
  assert.match(open.sid, /^[A-Za-z0-9_-]{20}$/);
  // parameter order does not matter, the path may lack its slash
  assert.equal((await request(server, "GET", "?transport=polling&EIO=4", { path: "/socket.io" })).status, 200);
});

test("websocket handshake sends open first, without upgrades", async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`);
  const first = String(await once(ws, "message"));
  assert.equal(first[0], "0");
  assert.deepEqual(JSON.parse(first.slice(1)).upgrades, []);
  ws.close();
});

test("bad requests get the protocol's error codes", async () => {
  const sid = await handshake();
  const cases = [
    ["GET", "?EIO=3&transport=polling", 400, 5],
    ["GET", "?transport=polling", 400, 5],
    ["GET", "?EIO=4&transport=carrier-pigeon", 400, 0],
    ["GET", "?EIO=4", 400, 0],
    ["GET", `${POLL}&sid=nope`, 400, 1],
    ["POST", `${POLL}&sid=nope`, 400, 1],
    ["POST", POLL, 400, 2],
    ["PUT", `${POLL}&sid=${sid}`, 400, 3],
    ["GET", "?EIO=4&transport=websocket", 400, 3],  // websocket transport without an upgrade
  ];
  for (const [method, query, status, code] of cases) {
    const res = await request(server, method, query, { body: method === "GET" ? undefined : "" });
    assert.equal(res.status, status, `${method} ${query}`);
    assert.equal(JSON.parse(res.body).code, code, `${method} ${query}`);
  }
  assert.equal((await request(server, "GET", POLL, { path: "/socket.io/x" })).status, 404);
});

test("a second concurrent GET fails and closes the session", async () => {
  const sid = await joined();
  const first = request(server, "GET", `${POLL}&sid=${sid}`);
  await sleep(50);
  const second = await request(server, "GET", `${POLL}&sid=${sid}`);
  assert.equal(second.status, 400);
  assert.equal((await first).body, "1");
  assert.deepEqual(errorOf(await request(server, "GET", `${POLL}&sid=${sid}`)).body.code, 1);
});

test("a body over maxPayload gets 413 and closes the session", async () => {
  const sid = await joined();
  const res = await request(server, "POST", `${POLL}&sid=${sid}`, { body: "4" + "x".repeat(1000001) });
  assert.equal(res.status, 413);
  assert.equal(errorOf(await request(server, "GET", `${POLL}&sid=${sid}`)).body.code, 1);
});

test("malformed packets close the session, not the server", async () => {
  for (const bad of ["42/liveview,{\"not\":\"an array\"}", "7", "", "451-/liveview,[\"x\",{\"_placeholder\":true,\"num\":0}]",
                     "42/liveview,[\"a\"," , "2", "bAQID", "4" + "[".repeat(5000)]) {
    const sid = await joined();
    const res = await request(server, "POST", `${POLL}&sid=${sid}`, { body: bad });
    assert.equal(res.status, 400, JSON.stringify(bad));
    assert.equal(errorOf(await request(server, "GET", `${POLL}&sid=${sid}`)).body.code, 1);
  }
  // over WebSocket: a binary frame, a bad packet and a frame over maxPayload end that socket
  for (const bad of [Buffer.from([1, 2, 3]), "9nonsense", "4" + "x".repeat(1000001)]) {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`);
    await once(ws, "message");
    ws.send(bad);
    await once(ws, "close");
  }
  assert.equal((await request(server, "GET", "", { path: "/health" })).body, "ok");
});

test("upgrade: probe, noop to the held GET, queue flushed on the websocket, polling refused after", async () => {
  const sid = await joined();
  const held = request(server, "GET", `${POLL}&sid=${sid}`);
  await sleep(30);
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
  await once(ws, "open");
  ws.send("2probe");
  assert.equal(String(await once(ws, "message")), "3probe");
  assert.equal((await held).body, "6");
  // queued while upgrading: goes out on the websocket after "5"
  await request(server, "POST", `${POLL}&sid=${sid}`, { body: "42/liveview,7[\"hello\",1]" });
  const got = [];
  ws.on("message", (m) => got.push(String(m)));
  ws.send("5");
  await sleep(100);
  assert.ok(got.includes("43/liveview,7[1]"), got.join(" | "));
  assert.equal((await request(server, "GET", `${POLL}&sid=${sid}`)).status, 400);
  // a second websocket for the same session is refused
  const again = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
  await once(again, "error");
  ws.close();
});

test("a probe with a wrong packet closes the probe, polling goes on", async () => {
  const sid = await joined();
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
  await once(ws, "open");
  ws.send("4hello");
  await once(ws, "close");
  assert.equal((await request(server, "POST", `${POLL}&sid=${sid}`, { body: "3" })).body, "ok");
});

test("CORS preflight", async () => {
  const res = await request(server, "OPTIONS", POLL, {
    headers: { Origin: "http://viewer.example", "Access-Control-Request-Headers": "content-type" } });
  assert.equal(res.status, 204);
  assert.equal(res.headers["access-control-allow-origin"], "http://viewer.example");
  assert.equal(res.headers["access-control-allow-headers"], "content-type");
  assert.match(res.headers["access-control-allow-methods"], /POST/);
});

test("silent clients are dropped after pingInterval + pingTimeout", async () => {
  const quick = await startServer(binary, ["0.3", "0.3"]);
  try {
    const sid = await joined(quick);
    const ws = new WebSocket(`ws://127.0.0.1:${quick.port}/socket.io/?EIO=4&transport=websocket`, { autoPong: false });
    const messages = [];
    ws.on("message", (m) => messages.push(String(m)));
    await once(ws, "open");
    const closed = once(ws, "close", 5000);
    const t0 = Date.now();
    await closed;
    const waited = Date.now() - t0;
    assert.ok(waited >= 500 && waited < 3000, `closed after ${waited} ms`);
    assert.ok(messages.includes("2"), "the server pinged");
    assert.equal(errorOf(await request(quick, "GET", `${POLL}&sid=${sid}`)).body.code, 1);
    // a client that answers the pings stays
    const live = new WebSocket(`ws://127.0.0.1:${quick.port}/socket.io/?EIO=4&transport=websocket`);
    let pongs = 0;
    live.on("message", (m) => { if (String(m) === "2") { live.send("3"); pongs++; } });
    await sleep(1500);
    assert.equal(live.readyState, WebSocket.OPEN);
    assert.ok(pongs >= 3);
    live.close();
  } finally {
    await quick.stop();
  }
});

test("origins outside the allow-list are refused with 403", async () => {
  const strict = await startServer(binary, [], { SIO_TEST_ORIGINS: "http://viewer.example" });
  try {
    const own = `http://127.0.0.1:${strict.port}`;
    for (const origin of ["http://viewer.example", own]) {
      const res = await request(strict, "GET", POLL, { headers: { Origin: origin } });
      assert.equal(res.status, 200, origin);
      assert.equal(res.headers["access-control-allow-origin"], origin);
    }
    assert.equal((await request(strict, "GET", POLL)).status, 200);  // no Origin: not a browser
    const res = await request(strict, "GET", POLL, { headers: { Origin: "http://evil.example" } });
    assert.deepEqual(errorOf(res), { status: 403, body: { code: 4, message: "Forbidden" } });
    assert.equal(res.headers["access-control-allow-origin"], undefined);
    const ws = new WebSocket(`ws://127.0.0.1:${strict.port}/socket.io/?EIO=4&transport=websocket`,
                             { origin: "http://evil.example" });
    const status = await new Promise((resolve) => ws.on("unexpected-response", (req, r) => resolve(r.statusCode)));
    assert.equal(status, 403);
  } finally {
    await strict.stop();
  }
});

test("a client that stops reading is dropped; the others get the whole burst", async () => {
  const url = `ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`;
  const join = async () => {
    const ws = new WebSocket(url);
    await once(ws, "open");
    ws.send("40/liveview,");
    return ws;
  };
  const slow = await join();
  const fast = await join();
  await sleep(100);
  slow._socket.pause();  // keeps the connection but reads nothing more
  const slowClosed = new Promise((resolve) => slow._socket.on("close", resolve));
  let ticks = 0;
  const done = new Promise((resolve) => fast.on("message", (m) => {
    const text = String(m);
    if (text === "2") fast.send("3");
    if (text.startsWith("42/liveview,[\"tick\"")) ticks++;
    if (text.startsWith("42/liveview,[\"bench_done\"")) resolve();
  }));
  // 600 ticks of 50 kB: far past the 16 MB a client may have queued
  fast.send("42/liveview,[\"bench_burst\",{\"count\":600,\"size\":50000}]");
  await done;
  assert.equal(ticks, 600);
  slow._socket.resume();
  await slowClosed;
  fast.close();
});

test("a client's running handlers are cancelled when it leaves", async () => {
  const url = `ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`;
  const join = async () => {
    const ws = new WebSocket(url);
    await once(ws, "open");
    ws.send("40/liveview,");
    return ws;
  };
  const asker = await join();
  const watcher = await join();
  let ticks = 0;
  watcher.on("message", (m) => { if (String(m).startsWith("42/liveview,[\"tick\"")) ticks++; });
  await sleep(50);
  asker.send("42/liveview,[\"bench_burst\",{\"count\":100000000,\"size\":10}]");
  await sleep(200);
  asker.close();
  await once(asker, "close");
  await sleep(200);
  const after = ticks;
  await sleep(300);
  assert.ok(after > 0);
  assert.equal(ticks, after, "the burst went on after its client left");
  watcher.close();
});

test("sessions past the cap are refused", async () => {
  const capped = await startServer(binary, [], { SIO_TEST_MAX_SESSIONS: "2" });
  try {
    await handshake(capped);
    await handshake(capped);
    assert.equal((await request(capped, "GET", POLL)).status, 503);
    const ws = new WebSocket(`ws://127.0.0.1:${capped.port}/socket.io/?EIO=4&transport=websocket`);
    const status = await new Promise((resolve) => ws.on("unexpected-response", (req, r) => resolve(r.statusCode)));
    assert.equal(status, 503);
  } finally {
    await capped.stop();
  }
});

test("the HTTP base: routes, 404, 405, body limit", async () => {
  const get = (path, opts = {}) => request(server, opts.method ?? "GET", "", { path, ...opts });
  assert.deepEqual([(await get("/health")).status, (await get("/health")).body], [200, "ok"]);
  assert.equal((await get("/nothing")).status, 404);
  assert.equal((await get("/health", { method: "POST", body: "x" })).status, 405);
  assert.equal((await get("/health", { method: "POST", body: "x".repeat(2 * 1024 * 1024) })).status, 413);
});

test("the server survived every check", () => {
  assert.ok(server.alive());
});
