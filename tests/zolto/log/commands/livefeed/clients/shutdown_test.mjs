// No tail child of `zolto-logviewer live` outlives it: neither after SIGTERM
// (which ends the program with exit 0) nor after SIGKILL.
// Usage: node shutdown_test.mjs PATH/TO/zolto-logviewer
import assert from "node:assert/strict";
import { test } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { scratchRun, startLive, tailsOf, viewer, waitFor, sleep } from "./live.mjs";

const binary = process.argv[2] ?? process.env.ZOLTO_LOGVIEWER;

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`${signal}: no tail child remains a second later`, async () => {
    const run = scratchRun();
    writeFileSync(join(run.dir, "TaskLog.Task-1"), "one\n");
    const server = await startLive(binary, run.dir);
    try {
      const v = await viewer(server.url);
      v.send("tasklog");
      v.send("readfile", "TaskLog.Task-1");
      await v.next((m) => m.cmd === "tasklog");
      await v.next((m) => m.cmd === "readfile");
      assert.equal(tailsOf(server.pid).length, 2);
      server.signal(signal);
      const status = await server.exited;
      assert.equal(status, signal === "SIGTERM" ? 0 : "SIGKILL");
      assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 1000), `tails left: ${tailsOf(server.pid)}`);
      v.close();
    } finally {
      await server.stop();
      run.remove();
    }
  });
}

// A job stopped with SIGSTOP takes the viewers' test-suite requests and
// never answers: they wait on the loop, not on the workers (more of them
// than the pool has threads, and a follow still starts), and SIGTERM ends
// the program at once with exit 0 instead of waiting for them for good.
test("a stopped job holds neither the workers nor SIGTERM", async () => {
  const run = scratchRun();
  writeFileSync(join(run.dir, "TaskLog.Task-1"), "one\n");
  const server = await startLive(binary, run.dir);
  try {
    process.kill(server.reporter.pid, "SIGSTOP");
    const v = await viewer(server.url);
    for (let i = 0; i < 12; i++) v.send("get_testsuite");
    await sleep(200);
    v.send("tasklog");
    await v.next((m) => m.cmd === "tail_start", 3000);
    const started = Date.now();
    server.signal("SIGTERM");
    const status = await Promise.race([server.exited, sleep(8000).then(() => "still running")]);
    if (status === "still running") server.signal("SIGKILL");
    assert.equal(status, 0);
    assert.ok(Date.now() - started < 5000, `stopped after ${Date.now() - started} ms`);
    v.close();
  } finally {
    await server.stop();
    run.remove();
  }
});

// SIGTERM while viewers' commands run on the workers (the tail start of a
// 6 MB log, a test-suite fetch): the program ends with exit 0; the
// cancellation that reached the workers' tasks aborted it.
test("SIGTERM during the viewers' pool work exits 0", async () => {
  const run = scratchRun();
  writeFileSync(join(run.dir, "TaskLog.Task-1"), ("x".repeat(99) + "\n").repeat(64 * 1024));
  try {
    for (let round = 0; round < 3; round++) {
      const server = await startLive(binary, run.dir);
      try {
        const v = await viewer(server.url);
        for (let i = 0; i < 3; i++) {
          v.send("tasklog");
          v.send("readfile", "TaskLog.Task-1");
          v.send("get_testsuite");
        }
        await sleep(5 * round);
        server.signal("SIGTERM");
        const status = await Promise.race([server.exited, sleep(8000).then(() => "still running")]);
        if (status === "still running") server.signal("SIGKILL");
        assert.equal(status, 0, `round ${round}`);
        v.close();
      } finally {
        await server.stop();
      }
    }
  } finally {
    run.remove();
  }
});
