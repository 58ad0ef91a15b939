// The live view end to end: `zolto-logviewer live` on a free loopback port,
// the official JavaScript client as the viewers, and a run-info directory
// whose files the test appends to.
// Usage: node live_client_test.mjs PATH/TO/zolto-logviewer
import assert from "node:assert/strict";
import { test, before, after } from "node:test";
import { appendFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { scratchRun, startLive, tailsOf, fdsOf, viewer, waitFor, sleep } from "./live.mjs";

const binary = process.argv[2] ?? process.env.ZOLTO_LOGVIEWER;
let run, server;
const tasklog = () => join(run.dir, "TaskLog.Task-1");

before(async () => {
  run = scratchRun();
  let text = "";
  for (let i = 1; i <= 30; i++) text += `line ${i}\n`;
  writeFileSync(tasklog(), text);
  writeFileSync(join(run.dir, "quiet.log"), "quiet\n");
  writeFileSync(join(run.root, "runinfo", "outside.log"), "secret\n");
  server = await startLive(binary, run.dir);
});
after(async () => {
  await server.stop();
  run.remove();
});

test("one connect_successfully per connection, to that viewer only", async () => {
  const a = await viewer(server.url);
  const b = await viewer(server.url, ["polling"]);
  await sleep(300);
  for (const v of [a, b]) assert.deepEqual(v.messages, [{ cmd: "connect_successfully", data: "Connected" }]);
  a.close();
  b.close();
});

test("the dispatcher's error replies", async () => {
  const v = await viewer(server.url);
  const cases = [
    [{}, { cmd: "error", data: "No cmd provided." }],
    [{ cmd: "" }, { cmd: "error", data: "No cmd provided." }],
    [{ cmd: "TaskLog" }, { cmd: "error", data: "cmd TaskLog is not supported." }],
    [{ cmd: 5 }, { cmd: "error", data: "cmd 5 is not supported." }],
  ];
  for (const [message, reply] of cases) {
    v.messages.length = 0;
    v.socket.emit("liveview", message);
    assert.deepEqual(await v.next((m) => m.cmd === "error"), reply);
  }
  v.close();
});

test("tasklog: tail start, the last lines, then each appended line within a second", async () => {
  const v = await viewer(server.url);
  v.send("tasklog");
  const start = await v.next((m) => m.cmd === "tail_start");
  assert.deepEqual(start, {
    cmd: "tail_start",
    data: { start_line: 9, start_bytes: 63, section_start_bytes: 0 },
    filename: "TaskLog.Task-1",
  });
  const first = await v.next((m) => m.cmd === "tasklog");
  let expected = "\n";
  for (let i = 10; i <= 30; i++) expected += `line ${i}\n`;
  assert.deepEqual(first, { cmd: "tasklog", data: expected, task_name: "TaskLog.Task-1" });
  assert.ok(v.messages.indexOf(start) < v.messages.indexOf(first));

  const t0 = Date.now();
  appendFileSync(tasklog(), "appended é\n");
  await v.next((m) => m.cmd === "tasklog" && m.data.includes("appended é\n"), 1000);
  assert.ok(Date.now() - t0 < 1000);
  v.close();
});

test("two viewers are independent; a stop by the owner ends its quiet follow at once, another's does nothing", async () => {
  const a = await viewer(server.url);
  const b = await viewer(server.url);
  a.send("readfile", "quiet.log");
  b.send("readfile", "quiet.log");
  await a.next((m) => m.cmd === "readfile");
  await b.next((m) => m.cmd === "readfile");
  assert.equal(tailsOf(server.pid).length, 2);

  // A viewer without such a follow stops nothing: a stop names the sender's own follows only.
  const stop = { event_name: "readfile", name: "quiet.log" };
  const c = await viewer(server.url);
  c.send("stop_tailing", stop);
  await sleep(300);
  assert.equal(tailsOf(server.pid).length, 2);
  assert.deepEqual(c.messages, [{ cmd: "connect_successfully", data: "Connected" }]);
  c.close();

  // B's stop ends B's follow at once, and A's goes on.
  b.send("stop_tailing", stop);
  const t0 = Date.now();
  assert.ok(await waitFor(() => tailsOf(server.pid).length === 1, 500));
  assert.ok(Date.now() - t0 < 500);

  appendFileSync(join(run.dir, "quiet.log"), "more\n");
  await a.next((m) => m.cmd === "readfile" && m.data === "more\n");
  await sleep(600);
  assert.equal(b.messages.filter((m) => m.cmd === "readfile").length, 1);
  assert.equal(b.messages.filter((m) => m.cmd === "error").length, 0);

  a.send("stop_tailing", stop);
  assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 500));
  const before = a.messages.length;
  appendFileSync(join(run.dir, "quiet.log"), "after the stop\n");
  await sleep(600);
  assert.equal(a.messages.length, before);
  a.close();
  b.close();
});

test("section_log: live follow, read once, and a page", async () => {
  const log = join(run.dir, "section.log");
  writeFileSync(log, "setup\nstep one\nstep two\n");
  const v = await viewer(server.url, ["polling", "websocket"]);
  v.send("section_log", { id: 11, log_file: "section.log", log_start: 6, log_size: 18, result: "running", stop_time: null });
  assert.deepEqual(await v.next((m) => m.cmd === "tail_start"), {
    cmd: "tail_start", data: { start_line: 0, start_bytes: 6, section_start_bytes: 6 }, filename: "section.log",
  });
  assert.deepEqual(await v.next((m) => m.cmd === "section_log"), {
    cmd: "section_log", data: "\nstep one\nstep two\n", section_id: "11", status: "running",
  });
  v.send("stop_tailing", { event_name: "section_log", name: "11" });
  assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 500));

  v.messages.length = 0;
  v.send("section_log", { id: 11, log_file: "section.log", log_start: 6, log_size: 9, result: "passed", stop_time: "t" });
  assert.deepEqual(await v.next((m) => m.cmd === "section_log"), {
    cmd: "section_log", section_id: "11", status: "passed", data: "step one\n",
  });
  v.messages.length = 0;
  v.send("section_log", { id: "12", log_file: "section.log", result: "failed", stop_time: "t", limit: 1, offset: 1 });
  assert.deepEqual(await v.next((m) => m.cmd === "section_log"), {
    cmd: "section_log", section_id: "12", status: "failed", data: "step one\n", offset: 1, limit: 1,
  });
  v.close();
});

test("an outside or missing name gets the error reply and no tail_start", async () => {
  const v = await viewer(server.url);
  for (const [cmd, data] of [["tasklog", "../outside.log"], ["readfile", join(run.root, "runinfo", "outside.log")],
                             ["tasklog", "missing.log"]]) {
    v.messages.length = 0;
    v.send(cmd, data);
    const reply = await v.next((m) => m.cmd === "error");
    assert.equal(reply.received_cmd, cmd);
    assert.match(reply.data, new RegExp(`^Encounter exception while handling cmd ${cmd}\\. `));
    await sleep(100);
    assert.equal(v.messages.some((m) => m.cmd === "tail_start"), false);
  }
  v.close();
});

test("a viewer's disconnect ends its tail children within a second; a child holds only 0-2 of ours", async () => {
  const v = await viewer(server.url);
  v.send("tasklog");
  v.send("readfile", "quiet.log");
  await v.next((m) => m.cmd === "readfile");
  await v.next((m) => m.cmd === "tasklog");
  const tails = tailsOf(server.pid);
  assert.equal(tails.length, 2);
  for (const pid of tails) {
    const foreign = fdsOf(pid).filter(({ fd, target }) => fd > 2 && !target.startsWith(run.dir) && !target.includes("inotify"));
    assert.deepEqual(foreign, []);
    assert.match(fdsOf(pid).find(({ fd }) => fd === 1).target, /^pipe:/);
  }
  v.close();
  assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 1000));
});
