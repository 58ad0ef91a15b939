// The live road end to end with the fake job as the running job and the
// official JavaScript client as two viewers: sections in order, section
// stops ending both viewers' follows, "files", "get_testsuite", and the run
// end with --keep-alive turning the results list from the refusal to the run.
// Usage: node reporter_client_test.mjs PATH/TO/zolto-logviewer
import assert from "node:assert/strict";
import { test } from "node:test";
import { scratchRun, startLive, tailsOf, viewer, waitFor } from "./live.mjs";

const binary = process.argv[2] ?? process.env.ZOLTO_LOGVIEWER;
const REFUSAL = '{"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}';

test("keep-alive: sections, stops, files, test suite, terminate with the result id, then the results list", async () => {
  const run = scratchRun();
  const server = await startLive(binary, run.dir, {
    args: ["--keep-alive"],
    job: ["--sections", "3", "--interval-ms", "300", "--subscribers", "1", "--start-delay-ms", "2500"],
  });
  try {
    const refused = await fetch(server.url + "/results");
    assert.equal(refused.status, 400);
    assert.equal(await refused.text(), REFUSAL);

    const viewers = [await viewer(server.url), await viewer(server.url, ["polling"])];
    const terminated = viewers.map((v) => new Promise((resolve) => v.socket.on("terminate", resolve)));
    const a = viewers[0];
    a.send("get_testsuite");
    const suite = await a.next((m) => m.cmd === "get_testsuite");
    assert.deepEqual(suite, {
      cmd: "get_testsuite",
      data: { event: "get_testsuite", sections: [1, 2, 3].map((i) => ({ id: `${i}`, name: `section ${i}` })) },
    });
    a.send("files");
    const files = await a.next((m) => m.cmd === "files");
    assert.ok(files.data.some((f) => f.file_name === "TaskLog.Task-1"), JSON.stringify(files));
    // Both viewers follow section 2's log before it starts.
    for (const v of viewers)
      v.send("section_log", { id: 2, log_file: "TaskLog.Task-1", log_start: 0, result: "running", stop_time: null });

    const ends = await Promise.all(terminated);
    for (const [i, v] of viewers.entries()) {
      const sections = v.messages.filter((m) => m.cmd === "section").map((m) => `${m.data.event} ${m.data.id}`);
      assert.deepEqual(sections, ["start_section 1", "stop_section 1", "start_section 2", "stop_section 2",
                                  "start_section 3", "stop_section 3", "stop_testsuite testsuite"], `viewer ${i}`);
      const final = v.messages.filter((m) => m.cmd === "section_log" && m.status === "passed");
      assert.equal(final.length, 1, JSON.stringify(v.messages));
      assert.equal(final[0].section_id, "2");
      assert.match(final[0].data, /section 2 line 3\n$/);
      assert.doesNotMatch(final[0].data, /section 3/);
      // The stop's final answer came after the stop's broadcast.
      const stopAt = v.messages.findIndex((m) => m.cmd === "section" && m.data.event === "stop_section" && m.data.id === "2");
      assert.ok(stopAt < v.messages.indexOf(final[0]));
    }
    assert.deepEqual(ends[0], ends[1]);
    assert.match(ends[0].result_id, /^LOG\d{7}$/);

    const list = await fetch(server.url + "/results");
    assert.equal(list.status, 200);
    const page = await list.json();
    assert.ok(page.results.some((r) => r.result_id === ends[0].result_id), JSON.stringify(page));
    const doc = await fetch(server.url + "/results/" + ends[0].result_id);
    assert.equal(doc.status, 200);
    assert.equal((await doc.json()).meta.suite_name, "Fake job");

    // The files loop ended with the run: nothing more comes.
    const count = a.messages.filter((m) => m.cmd === "files").length;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(a.messages.filter((m) => m.cmd === "files").length, count);
    assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 3000));
    for (const v of viewers) v.close();
  } finally {
    await server.stop();
    run.remove();
  }
});

test("a job that dies mid-run: terminate {} and no tail left", async () => {
  const run = scratchRun();
  const server = await startLive(binary, run.dir, {
    args: ["--keep-alive"],
    job: ["--sections", "50", "--interval-ms", "300", "--subscribers", "1", "--start-delay-ms", "1500"],
  });
  try {
    const v = await viewer(server.url);
    const terminated = new Promise((resolve) => v.socket.on("terminate", resolve));
    v.send("tasklog");
    await v.next((m) => m.cmd === "section");
    await server.reporter.stop();
    assert.deepEqual(await terminated, {});
    assert.equal((await fetch(server.url + "/results")).status, 400);
    v.close();
    assert.ok(await waitFor(() => tailsOf(server.pid).length === 0, 3000));
  } finally {
    await server.stop();
    run.remove();
  }
});
