// Starts `zolto-logviewer live` over a scratch run-info directory for the
// real-client tests, and looks at the tail children it runs.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// The pinned client of the Socket.IO layer's tests (one install, one lock file).
const here = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(join(here, "../../../../../server/socketio/clients/package.json"));
export const { io } = require("socket.io-client");

export function scratchRun() {
  const root = mkdtempSync(join(tmpdir(), "livefeed-test-"));
  const dir = join(root, "runinfo", "run1");
  mkdirSync(dir, { recursive: true });
  return { root, dir, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// The fake job (built next to the server) serving the run's reporter; by
// default it stays idle, sending no record.
export async function startJob(binary, runinfo, args = ["--subscribers", "0", "--start-delay-ms", "3600000"]) {
  const child = spawn(join(dirname(binary), "zolto-fake-job"), ["--runinfo", runinfo, ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("reporter listening")) resolve();
    });
    child.on("exit", (code) => reject(new Error(`fake job exited with ${code}: ${out}`)));
  });
  return {
    pid: child.pid,
    exited,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGCONT");  // a stopped job takes its SIGTERM only once it runs again
        child.kill("SIGTERM");
      }
      return exited;
    },
  };
}

export async function startLive(binary, runinfo, { args = [], job } = {}) {
  const reporter = await startJob(binary, runinfo, job);
  const child = spawn(binary, ["live", "--runinfo", runinfo, "--port", "0", ...args], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, HOME: runinfo },  // no per-user archives of the test machine
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/Live view of .* on http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${out}`)));
  });
  exited.then(() => reporter.stop());
  return {
    pid: child.pid,
    url: `http://127.0.0.1:${port}`,
    exited,
    reporter,
    signal: (sig) => child.kill(sig),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const code = await exited;
      await reporter.stop();
      return code;
    },
  };
}

// Process ids of the tail children started for server `pid` (found by the
// --pid= argument, so also once they have been re-parented).
export function tailsOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (argv[0] === "tail" && argv.includes(`--pid=${pid}`)) {
      try {
        if (!/\) Z /.test(readFileSync(`/proc/${entry}/stat`, "utf8"))) out.push(Number(entry));
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

// The descriptors of a process, with what each points at.
export function fdsOf(pid) {
  return readdirSync(`/proc/${pid}/fd`).map((fd) => {
    let target = "";
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      // closed meanwhile
    }
    return { fd: Number(fd), target };
  });
}

export async function waitFor(pred, ms = 2000, step = 20) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, step));
  }
  return pred();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A viewer: a client on /liveview that keeps every "liveview" message.
export async function viewer(url, transports = ["websocket"]) {
  const socket = io(url + "/liveview", { transports, forceNew: true, reconnection: false, timeout: 5000 });
  const messages = [];
  socket.on("liveview", (m) => messages.push(m));
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  return {
    socket,
    messages,
    send: (cmd, data) => socket.emit("liveview", data === undefined ? { cmd } : { cmd, data }),
    next: async (pred, ms = 3000) => {
      let found;
      await waitFor(() => (found = messages.find(pred)) !== undefined, ms);
      if (found === undefined) throw new Error(`no matching message in ${JSON.stringify(messages)}`);
      return found;
    },
    close: () => socket.disconnect(),
  };
}
