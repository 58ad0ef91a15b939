// No tail child of `zolto-logviewer live` outlives it: neither after SIGTERM
// (which ends the program with exit 0) nor after SIGKILL.
// Usage: node shutdown_test.mjs PATH/TO/zolto-logviewer
import assert from "node:assert/strict";
import { test } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { scratchRun, startLive, tailsOf, viewer, waitFor } from "./live.mjs";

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
