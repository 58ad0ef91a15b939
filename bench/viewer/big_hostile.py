#!/usr/bin/env python3
"""big_hostile.py BASE PID ORDER PHASE...: the phases of bench/viewer/big_hostile.sh
against the server PID serving the archives of make_big_hostile.py at BASE
(ORDER: the file of their names in result-id order that it wrote).

Phases (each bounded by PHASE_TIMEOUT seconds; what is unanswered by then is
reported "timed out"):
  cases      CLIENTS clients open /results/<id> of the 100,000-case run at once
  million    /results/<id> of the million-case run
  robot      each robot run's document, then a section page of one of its
             keywords; then ROBOT_SETTLE s idle, resident size read at the end
  details    /results/<id> of the result-details run, DETAILS_REQUESTS times
  namespace  /results/<id> of the quadratic-namespace run
  together   the big runs (big*.zip), each by a client of its own, at once
  inturn     the same runs, one after another
  lists      the list pages LIST_PAGES (space-separated queries), one after
             another
  copies     /results/<id> of each copy*.zip in turn, then SETTLE s idle
The last five phases start servers of their own (BIN serve --archive-dir
ARCHIVES --port of BASE, --max-parse-memory SERVE_MEMORY unless empty; kept
mode is --unzip-dir WORK/kept --result-store), the first of them after
stopping the server PID; each is restarted so that nothing of a run is in
memory:
  cached     kept mode: each of the first CACHED doc*.zip runs opened once
             in turn (the server writes its cache, cached_results.json),
             then, on a restarted server, all of them at once from their
             caches
  small      kept mode, restarted: those runs opened at once and, SMALL_AFTER
             s later, the smoke sample's document
  leavers    temporary mode: next.zip opened on an idle server; restarted,
             LEAVERS clients each open a doc*.zip run and close the socket
             after LEAVE_AFTER s, then next.zip is opened; the server's CPU
             time over the LEAVE_WATCH s after the leavers left
  sections   kept mode: doc01.zip's document opened, then on a server
             restarted with --max-parse-memory SECTIONS_MEMORY (default
             SECTIONS_FACTOR, 4, times that document's size)
             SECTION_CLIENTS clients ask SECTION_REQUESTS section pages each
             (/results/<id>/sections/<n>, client k the k-th of SECTION_IDS),
             at once
  smallwait  temporary mode, restarted: SMALLWAIT_RUNS big runs (big*.zip,
             million.zip, then doc*.zip) opened at once, a client each, and,
             from SMALL_AFTER s later, the smoke sample's document and
             /results/<id>/files of logs-only.zip asked SMALLWAIT_ASKS times
             each, one after the other, SMALLWAIT_EVERY s apart; their worst
             times
  killed     kept mode under --max-parse-memory KILLED_MEMORY, KILLED_TRIES
             times: next.zip's kept folder removed, the server restarted;
             three clients ask its document and one a section page, and all
             four are killed (their sockets reset) as soon as the cache's
             temporary file appears; a second later its document is asked,
             KILLED_WAIT s at most
  retry      temporary mode: retry.zip's one-entry list page, then its first
             section page, each asked once on a restarted server (untimed),
             then on another by a client with a timeout of RETRY_TIMEOUT s
             that asks again at once until it is answered
  stop       temporary mode: the stop*.zip runs opened at once, a client
             each, and STOP_AFTER s later SIGTERM: the time to the server's
             exit (target within 1 s), and when each client got its close
             or answer
  listed     temporary mode, restarted with --max-parse-memory SERVE_MEMORY:
             listed.zip's list entry (status "completed"), then its
             document, whose whole text does not fit the bound beside its
             run: streamed, it must be 200 and parse as JSON, the server's
             peak under the bound + 300 MB
A probe process asks for the oldest run's one-entry page every 50 ms
throughout (paused while a server restarts). Each phase's peak is the
server's VmHWM, reset at the phase's start (/proc/PID/clear_refs), the
highest of each server it ran, or the highest VmRSS sampled every 50 ms
when that cannot be reset. The final resident size is read SETTLE s after the
last phase.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import Probe, get, spread  # noqa: E402

base, pid, order_file, phases = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
PHASE_TIMEOUT = float(os.environ.get("PHASE_TIMEOUT", "300"))
SETTLE = float(os.environ.get("SETTLE", "5"))
LIST_PAGES = os.environ.get("LIST_PAGES", "offset=0&limit=2 offset=0&limit=8 offset=0&limit=2").split()
MB_TARGET = 1536
CLIENTS = int(os.environ.get("CLIENTS", "20"))
ROBOT_SETTLE = float(os.environ.get("ROBOT_SETTLE", "20"))
DETAILS_REQUESTS = int(os.environ.get("DETAILS_REQUESTS", "2"))
# The last five phases' servers and knobs.
BIN, ARCHIVES, WORK = os.environ.get("BIN", ""), os.environ.get("ARCHIVES", ""), os.environ.get("WORK", "")
SERVE_MEMORY = os.environ.get("SERVE_MEMORY", "")
CAP_MB = int(os.environ.get("CAP_MB", "6000"))
STOP_WAIT = float(os.environ.get("STOP_WAIT", "60"))
CACHED = int(os.environ.get("CACHED", "10"))
SMALL_AFTER = float(os.environ.get("SMALL_AFTER", "0.5"))
LEAVERS = int(os.environ.get("LEAVERS", "11"))
LEAVE_AFTER = float(os.environ.get("LEAVE_AFTER", "3"))
LEAVE_WATCH = float(os.environ.get("LEAVE_WATCH", "25"))
SECTION_CLIENTS = int(os.environ.get("SECTION_CLIENTS", "8"))
SECTION_REQUESTS = int(os.environ.get("SECTION_REQUESTS", "50"))
SECTION_IDS = os.environ.get("SECTION_IDS", "1 2 3 4 5 6 7 8").split()
SECTIONS_MEMORY = os.environ.get("SECTIONS_MEMORY", "")
SECTIONS_FACTOR = float(os.environ.get("SECTIONS_FACTOR", "4"))
SMALLWAIT_RUNS = int(os.environ.get("SMALLWAIT_RUNS", "13"))
SMALLWAIT_ASKS = int(os.environ.get("SMALLWAIT_ASKS", "5"))
SMALLWAIT_EVERY = float(os.environ.get("SMALLWAIT_EVERY", "1"))
KILLED_TRIES = int(os.environ.get("KILLED_TRIES", "10"))
KILLED_MEMORY = os.environ.get("KILLED_MEMORY", "525M")
KILLED_WAIT = float(os.environ.get("KILLED_WAIT", "60"))
RETRY_TIMEOUT = float(os.environ.get("RETRY_TIMEOUT", "1"))
STOP_AFTER = float(os.environ.get("STOP_AFTER", "1.5"))
OWN_PHASES = ("cached", "small", "leavers", "sections", "smallwait", "killed", "retry", "stop", "listed")
MB_EVERY_PHASE = 1382  # 1.35 GB
# What the server writes in a kept run's folder with --result-store.
CACHE_FILE = "cached_results.json"
# Result ids follow make_big_hostile.py's order (oldest first).
with open(order_file) as f:
    ORDER = [line.rstrip("\n").split(" ", 1) for line in f if line.strip()]
ID_OF = {name: k + 1 for k, (name, _) in enumerate(ORDER)}
WHAT = dict(ORDER)
IDS = {"cases": ID_OF["cases.zip"], "million": ID_OF["million.zip"],
       "robot": tuple(ID_OF["robot%d.zip" % k] for k in (1, 2, 3)), "details": ID_OF["details.zip"],
       "namespace": ID_OF["namespace.zip"]}
BIG = [name for name, _ in ORDER if name.startswith("big")]
COPIES = [name for name, _ in ORDER if name.startswith("copy")]
DOCS = [name for name, _ in ORDER if name.startswith("doc")]
STOPS = [name for name, _ in ORDER if name.startswith("stop")]
T0 = time.time()


def rid(n):
    return "LOG%07d" % n


def status_kb(field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def mb(kb):
    return "-" if kb is None else "%d" % (kb // 1024)


def reset_peak():
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Sampler(threading.Thread):
    """VmRSS every 50 ms: the highest since the last take()."""

    def __init__(self):
        super().__init__(daemon=True)
        self.high, self.stopping = 0, threading.Event()
        self.start()

    def run(self):
        # A server restarted is sampled on; one this script started is
        # stopped past CAP_MB as bench/viewer/lib.sh's guard stops the first.
        while not self.stopping.is_set():
            kb = status_kb("VmRSS")
            if kb is not None:
                self.high = max(self.high, kb)
                if server.proc is not None and (kb // 1024 > CAP_MB or available_mb() < 3000):
                    print("guard: stopping the server at %d MB" % (kb // 1024), flush=True)
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
            time.sleep(0.05)

    def take(self):
        high, self.high = self.high, status_kb("VmRSS") or 0
        return high


def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 1 << 30


def cpu_seconds():
    """The server's user and system time so far, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def exit_text(code):
    # As the shell says it: 128 + the signal's number.
    return "%d (signal %d)" % (128 - code, -code) if code < 0 else "%d" % code


class Server:
    """The last phases' server, started here (proc), restarted by them; until
    the first restart the shell's server (PID) serves. peaks: the VmHWM of
    each stopped in the current phase; exits: (phase, exit status) of each
    that ended by itself."""

    def __init__(self):
        self.proc, self.n, self.out = None, 0, None
        self.peaks, self.exits = [], []

    def ended(self):
        """The exit status of this script's server when it ended by itself
        (counted once), else None."""
        if self.proc is None or self.proc.returncode is not None or self.proc.poll() is None:
            return None
        self.exits.append((phase_now, exit_text(self.proc.returncode)))
        return self.exits[-1][1]

    def stop(self, report=False):
        self.peaks.append(status_kb("VmHWM") or 0)
        if self.proc is None:
            # The shell's server, not a child of this script: the shell reaps it.
            if alive():
                os.kill(pid, signal.SIGTERM)
                end = time.time() + STOP_WAIT
                while alive() and time.time() < end:
                    time.sleep(0.05)
                if alive():
                    os.kill(pid, signal.SIGKILL)
            return
        if self.ended() is not None or self.proc.returncode is not None:
            return
        t0, seen = time.time(), None
        self.proc.terminate()
        while self.proc.poll() is None and time.time() < t0 + STOP_WAIT:
            if seen is None and "stopping" in open(self.out, errors="replace").read():
                seen = time.time() - t0
            time.sleep(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            if report:
                print("SIGTERM: seen after %s s, not ended after %.0f s, so it is killed (SIGKILL)"
                      % ("?" if seen is None else "%.2f" % seen, STOP_WAIT))
        elif report:
            print("SIGTERM: seen after %s s, ended in %.2f s, exit status %s"
                  % ("?" if seen is None else "%.2f" % seen, time.time() - t0, exit_text(self.proc.returncode)))

    def restart(self, kept, memory=None):
        """A new server (the probe paused meanwhile), kept mode or temporary,
        with --max-parse-memory `memory` (SERVE_MEMORY when None)."""
        global pid
        probe.pause()
        first = self.proc is None
        self.stop()
        if first:
            print("  the first phases' server stopped (SIGTERM); this script starts its own from now on", flush=True)
        memory = SERVE_MEMORY if memory is None else memory
        args = [BIN, "serve", "--archive-dir", ARCHIVES, "--port", str(urllib.parse.urlsplit(base).port)]
        if memory:
            args += ["--max-parse-memory", memory]
        if kept:
            os.makedirs(os.path.join(WORK, "kept"), exist_ok=True)
            args += ["--unzip-dir", os.path.join(WORK, "kept"), "--result-store"]
        self.n += 1
        self.out = os.path.join(WORK, "server-%d.out" % self.n)
        os.makedirs(os.path.join(WORK, "tmp"), exist_ok=True)
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, TMPDIR=os.path.join(WORK, "tmp")))
        pid = self.proc.pid
        end = time.time() + 300
        while "Serving" not in open(self.out, errors="replace").read():
            if self.proc.poll() is not None or time.time() > end:
                print(open(self.out, errors="replace").read())
                raise SystemExit("the server did not start: %s" % " ".join(args))
            time.sleep(0.01)
        print("  server (pid %d) started: %s" % (pid, " ".join(args[2:])), flush=True)
        probe.resume()


server = Server()


def alive():
    # One ended but not yet reaped is no server.
    try:
        with open("/proc/%d/status" % pid) as f:
            return not any(line.startswith("State:\tZ") for line in f)
    except OSError:
        return False


def detail_of(body):
    try:
        return json.loads(body).get("detail", "")[:80]
    except Exception:
        return ""


def answer(status, body, deadline):
    """What an answer says: its status, "errored" for a run's document that
    says only that (answered 200), or "timed out" / "no answer"."""
    if not status:
        return "timed out" if time.time() >= deadline - 0.5 else "no answer"
    if status == 200 and not isinstance(body, int):
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if isinstance(doc, dict) and doc.get("status") == "errored" and "scripts" not in doc:
            return "errored"
    return "%d" % status


def show(target, status, body, took, deadline):
    size = body if isinstance(body, int) else len(body)
    what = answer(status, body, deadline)
    detail = detail_of(body) if status and status != 200 and not isinstance(body, int) else ""
    print("  %7.2f %-56s %-9s %11d bytes %7.2f s %s" % (time.time() - took - T0, target[:56], what, size, took, detail),
          flush=True)
    return what.strip()


def together(target, n, deadline):
    """n clients asking for target at once; their answers are counted, not kept."""
    results = [None] * n
    start = threading.Barrier(n)

    def client(k):
        start.wait()
        results[k] = get(base, target, deadline=deadline, keep=False)

    threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    whats, details = {}, {}
    for status, body, took in (r or (None, 0, 0.0) for r in results):
        what = answer(status, body, deadline)
        whats.setdefault(what, []).append((took, body if isinstance(body, int) else len(body)))
        if not isinstance(body, int):
            details[what] = detail_of(body)
    for what, runs in sorted(whats.items()):
        print("  %d clients %s %s: %d bytes each at most, %.2f to %.2f s %s"
              % (len(runs), target, what, max(s for _, s in runs), min(t for t, _ in runs), max(t for t, _ in runs),
                 details.get(what, "")), flush=True)
    return ", ".join("%d x %s" % (len(r), w) for w, r in sorted(whats.items()))


def one(target, deadline, keep=True):
    status, body, took = get(base, target, deadline=deadline, keep=keep)
    return status, body, show(target, status, body, took, deadline)


def phase_cases(deadline):
    return together("/results/" + rid(IDS["cases"]), CLIENTS, deadline)


def phase_million(deadline):
    return one("/results/" + rid(IDS["million"]), deadline, keep=False)[2]


def robot_section(document):
    """A keyword's section (messages of a keyword directly under a test),
    else the first section of the document."""
    sections = [s for script in document.get("scripts", []) for s in script.get("sections", [])]
    for s in sections:
        if s.get("section_type") == "testsection":
            return s["id"]
    return sections[0]["id"] if sections else None


robot_after = {}


def phase_robot(deadline):
    whats = []
    for n in IDS["robot"]:
        status, body, what = one("/results/" + rid(n), deadline)
        section = robot_section(json.loads(body)) if status == 200 else None
        if section is None:
            whats.append(what)
            continue
        whats.append(one("/results/%s/sections/%s?offset=0&limit=100" % (rid(n), section), deadline)[2])
    robot_after["pages"] = status_kb("VmRSS")
    settle = min(ROBOT_SETTLE, max(0, deadline - time.time()))
    print("  resident size after the section pages: %s MB; idle %.0f s" % (mb(robot_after["pages"]), settle), flush=True)
    time.sleep(settle)
    robot_after["settled"] = status_kb("VmRSS") if settle >= ROBOT_SETTLE else None
    return ", ".join(whats)


def phase_details(deadline):
    return ", ".join(one("/results/" + rid(IDS["details"]), deadline)[2] for _ in range(DETAILS_REQUESTS))


def phase_namespace(deadline):
    return one("/results/" + rid(IDS["namespace"]), deadline)[2]


# Each big run's answer in the "together" and "inturn" phases: name -> what.
big_answers = {"together": {}, "inturn": {}}


def big_row(name, status, body, took, deadline):
    what = answer(status, body, deadline)
    detail = detail_of(body) if status and status != 200 and not isinstance(body, int) else ""
    size = body if isinstance(body, int) else len(body)
    print("  %-10s %-22s %-9s %11d bytes %7.2f s %s" % (name, WHAT[name][:22], what, size, took, detail), flush=True)
    return what


def tally(whats):
    counts = {}
    for w in whats:
        counts[w] = counts.get(w, 0) + 1
    return ", ".join("%d x %s" % (n, w) for w, n in sorted(counts.items()))


def open_at_once(names, deadline, ends=None):
    """Each run's document asked by a client of its own, at once: name ->
    (status, body, seconds), body counted; `ends`, when given, gets the
    time each answer ended."""
    results = {}
    start = threading.Barrier(len(names))

    def client(name):
        start.wait()
        results[name] = get(base, "/results/" + rid(ID_OF[name]), deadline=deadline, keep=False)
        if ends is not None:
            ends[name] = time.time()

    threads = [threading.Thread(target=client, args=(name,), daemon=True) for name in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    return {name: results.get(name) or (None, 0, 0.0) for name in names}


def phase_together(deadline):
    for name, (status, body, took) in open_at_once(BIG, deadline).items():
        big_answers["together"][name] = big_row(name, status, body, took, deadline)
    return tally(big_answers["together"].values())


def phase_inturn(deadline):
    for name in BIG:
        status, body, took = get(base, "/results/" + rid(ID_OF[name]), deadline=deadline, keep=False)
        big_answers["inturn"][name] = big_row(name, status, body, took, deadline)
    return tally(big_answers["inturn"].values())


list_times = []


def phase_lists(deadline):
    whats = []
    for query in LIST_PAGES:
        status, body, took = get(base, "/results?" + query, deadline=deadline)
        list_times.append(took)
        whats.append(show("/results?" + query, status, body, took, deadline))
    return ", ".join(whats)


copies_after = {}


def phase_copies(deadline):
    whats = []
    for name in COPIES:
        status, body, took = get(base, "/results/" + rid(ID_OF[name]), deadline=deadline, keep=False)
        whats.append(big_row(name, status, body, took, deadline))
    copies_after["done"] = status_kb("VmRSS")
    settle = min(SETTLE, max(0, deadline - time.time()))
    time.sleep(settle)
    copies_after["settled"] = status_kb("VmRSS")
    print("  resident size after the copies: %s MB; %.0f s later: %s MB"
          % (mb(copies_after["done"]), settle, mb(copies_after["settled"])), flush=True)
    return tally(whats)


def cache_sizes(names):
    """The size in MB of each kept run's cache file, "-" where there is none."""
    sizes = []
    for name in names:
        try:
            sizes.append("%.0f" % (os.path.getsize(os.path.join(WORK, "kept", name[:-4], CACHE_FILE)) / 1048576))
        except OSError:
            sizes.append("-")
    return " ".join(sizes)


def phase_cached(deadline):
    docs = DOCS[:CACHED]
    server.restart(kept=True)
    print("  each run opened once, in turn (the server writes its cache):", flush=True)
    for name in docs:
        big_row(name, *get(base, "/results/" + rid(ID_OF[name]), deadline=deadline, keep=False), deadline)
    print("  their caches (%s), MB: %s" % (CACHE_FILE, cache_sizes(docs)), flush=True)
    server.restart(kept=True)
    print("  peak of the first opens: %s MB; now all at once, from the caches:" % mb(server.peaks[-1]), flush=True)
    whats = [big_row(name, status, body, took, deadline)
             for name, (status, body, took) in open_at_once(docs, deadline).items()]
    return tally(whats)


small_result = {}


def phase_small(deadline):
    docs, ends = DOCS[:CACHED], {}
    server.restart(kept=True)
    print("  caches on disk, MB: %s" % cache_sizes(docs), flush=True)
    big = {}
    opener = threading.Thread(target=lambda: big.update(open_at_once(docs, deadline, ends)), daemon=True)
    opener.start()
    time.sleep(SMALL_AFTER)
    status, body, took = get(base, "/results/" + rid(ID_OF["smoke.zip"]), deadline=deadline, keep=False)
    answered = time.time()
    small_result["took"], small_result["waiting"] = took, sum(1 for n in docs if ends.get(n, answered + 1) > answered)
    small = big_row("smoke.zip", status, body, took, deadline)
    print("  (asked %.1f s after the %d big opens; %d of them still unanswered at its answer)"
          % (SMALL_AFTER, len(docs), small_result["waiting"]), flush=True)
    opener.join(max(0.1, deadline + 5 - time.time()))
    whats = [big_row(name, status, body, took, deadline) for name, (status, body, took) in big.items()]
    return "small: %s; big: %s" % (small, tally(whats))


def leave(target, after):
    """Asks for target and closes the socket `after` s later unless the
    whole answer came first: the answer's status then, else None."""
    host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
    t0, head = time.time(), b""
    try:
        with socket.create_connection((host, port), timeout=after) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (target, host, port)).encode())
            while True:
                left = t0 + after - time.time()
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(1 << 20)
                if not chunk:
                    parts = head.split()
                    return parts[1].decode() if len(parts) > 1 else "no answer"
                head = (head + chunk)[:64]
    except (socket.timeout, OSError):
        return None


leavers_result = {}


def phase_leavers(deadline):
    target = "/results/" + rid(ID_OF["next.zip"])
    server.restart(kept=False)
    cpu = cpu_seconds()
    status, body, took = get(base, target, deadline=deadline, keep=False)
    leavers_result["idle"], leavers_result["idle cpu"] = took, (cpu_seconds() or 0) - (cpu or 0)
    whats = ["idle: " + big_row("next.zip", status, body, took, deadline)]
    server.restart(kept=False)
    docs = DOCS[:LEAVERS]
    left = {}
    start = threading.Barrier(len(docs))

    def client(name):
        start.wait()
        left[name] = leave("/results/" + rid(ID_OF[name]), LEAVE_AFTER)

    threads = [threading.Thread(target=client, args=(name,), daemon=True) for name in docs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LEAVE_AFTER + 10)
    gone, cpu = time.time(), cpu_seconds()
    print("  %d clients left after %.0f s: %s" % (len(docs), LEAVE_AFTER, tally(
        "answered %s first" % left[n] if left.get(n) else "left unanswered" for n in docs)), flush=True)
    status, body, took = get(base, target, deadline=deadline, keep=False)
    leavers_result["after"] = took
    whats.append("after: " + big_row("next.zip", status, body, took, deadline))
    time.sleep(max(0, min(gone + LEAVE_WATCH, deadline) - time.time()))
    now = cpu_seconds()
    leavers_result["cpu"] = None if now is None or cpu is None else now - cpu
    leavers_result["watched"] = time.time() - gone
    print("  server CPU over the %.0f s after they left: %s s (the open of next.zip took %.1f s on the idle server)"
          % (leavers_result["watched"], "-" if leavers_result["cpu"] is None else "%.1f" % leavers_result["cpu"],
             leavers_result["idle cpu"]), flush=True)
    return ", ".join(whats)


sections_result = {}


def phase_sections(deadline):
    name = DOCS[0]
    target = "/results/" + rid(ID_OF[name])
    server.restart(kept=True)
    status, body, took = get(base, target, deadline=deadline, keep=False)
    big_row(name, status, body, took, deadline)
    size = body if isinstance(body, int) else len(body)
    bound = SECTIONS_MEMORY or "%dK" % int((SECTIONS_FACTOR * size + 1023) // 1024)
    print("  its document: %.0f MB; the bound for the section pages: %s" % (size / 1048576, bound), flush=True)
    server.restart(kept=True, memory=bound)
    answers = [[] for _ in range(SECTION_CLIENTS)]
    start = threading.Barrier(SECTION_CLIENTS)

    def client(k):
        start.wait()
        page = "%s/sections/%s" % (target, SECTION_IDS[k % len(SECTION_IDS)])
        for _ in range(SECTION_REQUESTS):
            # alive(), not poll(): ended() is to see the exit status first.
            if time.time() >= deadline or not alive():
                return
            status, body, took = get(base, page, deadline=deadline)
            answers[k].append((answer(status, body, deadline), took, detail_of(body) if status != 200 else ""))

    threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(SECTION_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    every = [a for mine in answers for a in mine]
    for what in sorted({w for w, _, _ in every}):
        times = [t for w, t, _ in every if w == what]
        detail = next((d for w, _, d in every if w == what and d), "")
        print("  %d x %s: %s %s" % (len(times), what, spread([t * 1000 for t in times]), detail), flush=True)
    sections_result["asked"] = len(every)
    crashed = server.ended()
    if crashed:
        print("  the server ended by itself: exit status %s" % crashed, flush=True)
    return tally(w for w, _, _ in every) + (", server exit %s" % crashed if crashed else "")


smallwait_result = {}


def phase_smallwait(deadline):
    names = (BIG + ["million.zip"] + DOCS)[:SMALLWAIT_RUNS]
    small = {"document": "/results/" + rid(ID_OF["smoke.zip"]),
             "files": "/results/%s/files" % rid(ID_OF["logs-only.zip"])}
    server.restart(kept=False)
    big, ends = {}, {}
    opener = threading.Thread(target=lambda: big.update(open_at_once(names, deadline, ends)), daemon=True)
    opener.start()
    time.sleep(SMALL_AFTER)
    times = {what: [] for what in small}
    whats = []
    for k in range(SMALLWAIT_ASKS):
        if k:
            time.sleep(SMALLWAIT_EVERY)
        for what, target in small.items():
            status, body, took = get(base, target, deadline=deadline, keep=False)
            waiting = sum(1 for n in names if ends.get(n, time.time() + 1) > time.time())
            times[what].append((took, waiting))
            whats.append(show(target, status, body, took, deadline))
            print("          (%d of the %d big opens unanswered then)" % (waiting, len(names)), flush=True)
    opener.join(max(0.1, deadline + 5 - time.time()))
    for what, runs in times.items():
        # Only the asks made while big opens were under way count.
        busy = [t for t, waiting in runs if waiting]
        smallwait_result[what] = (max(busy) if busy else None, len(busy), max(t for t, _ in runs))
    rows = [big_row(name, status, body, took, deadline) for name, (status, body, took) in big.items()]
    return "small: %s; big: %s" % (tally(whats), tally(rows))


def killed_clients(targets):
    """Sockets that asked for the targets; closed with a reset, as a
    killed client's are."""
    host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
    socks = []
    for target in targets:
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target, host, port)).encode())
        socks.append(s)
    return socks


killed_result = []


def phase_killed(deadline):
    name = "next.zip"
    target = "/results/" + rid(ID_OF[name])
    folder = os.path.join(WORK, "kept", name[:-4])
    whats = []
    for k in range(KILLED_TRIES):
        if time.time() >= deadline:
            break
        shutil.rmtree(folder, ignore_errors=True)
        server.restart(kept=True, memory=KILLED_MEMORY)
        socks = killed_clients([target] * 3 + [target + "/sections/1"])
        t0, seen = time.time(), None
        while seen is None and time.time() < min(deadline, t0 + 300):
            try:
                if any(f.startswith("." + CACHE_FILE + ".tmp") for f in os.listdir(folder)):
                    seen = time.time() - t0
            except OSError:
                pass
            time.sleep(0.005)
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(1)
        status, body, took = get(base, target, deadline=min(deadline, time.time() + KILLED_WAIT), keep=False)
        what = answer(status, body, min(deadline, time.time()))
        killed_result.append((what, took))
        whats.append(what)
        print("  try %d: clients killed %s s after they asked; the document asked again: %s in %.2f s"
              % (k + 1, "?" if seen is None else "%.2f" % seen, what, took), flush=True)
    return tally(whats)


retry_result = {}


def phase_retry(deadline):
    n = ID_OF["retry.zip"]
    targets = (("list page", "/results?offset=%d&limit=1" % (count - n)),
               ("section page", "/results/%s/sections/1" % rid(n)))
    whats = []
    for what, target in targets:
        server.restart(kept=False)
        status, body, untimed = get(base, target, deadline=deadline, keep=False)
        show(target, status, body, untimed, deadline)
        server.restart(kept=False)
        t0, tries, status = time.time(), 0, None
        while not status and time.time() < deadline:
            tries += 1
            status, body, took = get(base, target, deadline=min(deadline, time.time() + RETRY_TIMEOUT), keep=False)
        total = time.time() - t0
        retry_result[what] = (untimed, total, tries, status)
        print("  %s with a %.0f s timeout: %s after %d tries, %.2f s (untimed %.2f s)"
              % (what, RETRY_TIMEOUT, status or "never answered", tries, total, untimed), flush=True)
        whats.append("%s %s" % (what, status or "unanswered"))
    return ", ".join(whats)
stop_result = {}


def phase_stop(deadline):
    server.restart(kept=False)
    ends, got = {}, {}
    opener = threading.Thread(target=lambda: got.update(open_at_once(STOPS, deadline, ends)), daemon=True)
    opener.start()
    time.sleep(STOP_AFTER)
    probe.pause()  # the server is going: no one to ask
    server.peaks.append(status_kb("VmHWM") or 0)
    busy = os.getloadavg()[0]
    t0 = time.time()
    server.proc.terminate()
    while server.proc.poll() is None and time.time() < t0 + STOP_WAIT:
        time.sleep(0.01)
    gone = time.time()
    if server.proc.poll() is None:
        server.proc.kill()
        server.proc.wait()
        stop_result["exit"] = None
        print("  SIGTERM: not ended after %.0f s, so it is killed (SIGKILL)" % STOP_WAIT, flush=True)
    else:
        stop_result["exit"] = gone - t0
    opener.join(10)
    answered = [name for name in STOPS if ends.get(name, t0) < t0]
    # After the signal: a close without an answer, or an answer (status) all the same.
    later = [(ends[name] - t0, (got.get(name) or (None,))[0]) for name in STOPS if name in ends and name not in answered]
    closes = sorted(t for t, status in later if not status)
    late_answers = sorted("%s after %.2f s" % (status, t) for t, status in later if status)
    stop_result.update(closes=closes, answered=len(answered), load=busy)
    print("  SIGTERM %.1f s after %d opens (load average %.1f): ended in %s, exit status %s; %d answered before it;"
          " closes after %s s; answers after it: %s"
          % (STOP_AFTER, len(STOPS), busy, "-" if stop_result["exit"] is None else "%.2f s" % stop_result["exit"],
             exit_text(server.proc.returncode), len(answered), ", ".join("%.2f" % c for c in closes) or "-",
             ", ".join(late_answers) or "none"), flush=True)
    return "exit %s in %s s" % (exit_text(server.proc.returncode),
                                "-" if stop_result["exit"] is None else "%.2f" % stop_result["exit"])
listed_result = {}


def megabytes(size):
    """MB of a size as --max-parse-memory takes it (1G, 800M, 4096K, bytes)."""
    size = size.strip().upper()
    scale = {"K": 1 / 1024, "M": 1, "G": 1024}.get(size[-1:], None)
    return float(size[:-1]) * scale if scale else float(size) / 1048576


def phase_listed(deadline):
    name = "listed.zip"
    n = ID_OF[name]
    server.restart(kept=False)
    # Newest first: the run's place in the list.
    status, body, _ = get(base, "/results?offset=%d&limit=1" % (count - n), deadline=deadline)
    entry = json.loads(body)["results"][0] if status == 200 else {}
    listed = entry.get("status", "-")
    print("  %s listed %s (%s)" % (name, listed, entry.get("result_id", "?")), flush=True)
    status, body, took = get(base, "/results/" + rid(n), deadline=deadline)
    big_row(name, status, body, took, deadline)
    parses = False
    if status == 200:
        try:
            parses = isinstance(json.loads(body), dict)
        except ValueError:
            pass
    listed_result.update(listed=listed, status=status, parses=parses, size=len(body) if status else 0,
                         bound=megabytes(SERVE_MEMORY) if SERVE_MEMORY else None)
    body = None
    return "listed %s, document %s%s" % (listed, status, "" if parses else " (not JSON)")


count = json.loads(get(base, "/results?offset=0&limit=0")[1])["count"]
if count != len(ORDER):
    print("warning: %d runs listed where %d were made; other archive folders shift the result ids"
          % (count, len(ORDER)))
# The oldest run's one-entry page (logs-only.zip): it comes last in the list.
probe = Probe(base, "/results?offset=%d&limit=1" % (count - 1))
sampler = Sampler()
rows = []
phase_now = None
try:
    for name in phases:
        print("%s (from %.2f s):" % (name, time.time() - T0), flush=True)
        phase_now = name
        # The last five phases start a server of their own.
        if name not in OWN_PHASES and not alive():
            rows.append((name, "server gone", 0.0, time.time(), time.time(), None, None, None))
            continue
        hwm = reset_peak()
        sampler.take()
        server.peaks = []
        start = time.time()
        deadline = start + PHASE_TIMEOUT
        answers = globals()["phase_" + name](deadline)
        end = time.time()
        high = sampler.take()
        peak = max([status_kb("VmHWM") or 0] + server.peaks) if hwm else high
        final = status_kb("VmRSS")
        crashed = server.ended()
        if crashed:
            answers += ", server exit %s" % crashed
        rows.append((name, answers, end - start, start, end, peak, final, end >= deadline))
    sampler.stopping.set()
    waits = probe.stop()
except BaseException:
    if server.proc is not None and server.proc.poll() is None:
        server.proc.kill()
    raise

print()
if os.environ.get("SCALE", "1") not in ("1", "1.0"):
    print("(SCALE=%s: the targets below are for SCALE=1)" % os.environ["SCALE"])
print("%-10s %8s %8s %10s %10s %9s %9s  %s" % ("phase", "took s", "probe n", "worst ms", "p99 ms", "peak MB", "end MB",
                                               "answers"))
worst_all = []
for name, answers, took, start, end, peak, final, timed_out in rows:
    mine = [ms for t, ms, _ in waits if start <= t < end]
    if mine:
        w = sorted(mine)
        worst, p99 = "%.0f" % w[-1], "%.0f" % w[min(len(w) - 1, int(len(w) * 0.99))]
    else:
        worst = p99 = "-"
    worst_all += mine
    print("%-10s %8.2f %8d %10s %10s %9s %9s  %s%s" % (name, took, len(mine), worst, p99, mb(peak), mb(final),
                                                     answers, " (phase timed out)" if timed_out else ""))
unanswered = sum(1 for _, _, s in waits if s is None)
print("probe: %d pages, %s%s (target: worst < 250 ms)" % (len(waits), spread([ms for _, ms, _ in waits]),
      ", %d unanswered" % unanswered if unanswered else ""))
slow = ["%.0f ms at %.2f s" % (ms, t - T0) for t, ms, _ in waits if ms > 250]
if slow:
    print("probe waits over 250 ms (started at):", ", ".join(slow[:30]), "..." if len(slow) > 30 else "")
peaks = {name: peak for name, _, _, _, _, peak, _, _ in rows}
if "million" in peaks:
    print("peak over the million-case phase: %s MB (target < %d MB with --max-parse-memory 1G)"
          % (mb(peaks["million"]), MB_TARGET))
if robot_after:
    print("resident size after the robot pages: %s MB; %.0f s later: %s MB (target < 900 MB)"
          % (mb(robot_after["pages"]), ROBOT_SETTLE, mb(robot_after.get("settled"))))
if big_answers["together"] and big_answers["inturn"]:
    missed = [n for n in BIG if big_answers["inturn"].get(n) == "200" and big_answers["together"].get(n) != "200"]
    print("big runs that open in turn but not together: %s (target: none)" % (", ".join(missed) or "none"))
if list_times:
    print("list pages: %s s; after the first, worst %s (target < 0.5 s)"
          % (", ".join("%.2f" % t for t in list_times), "%.2f s" % max(list_times[1:]) if len(list_times) > 1 else "-"))
big_phases = [p for p in ("together", "inturn", "lists", "copies") if p in peaks]
if big_phases:
    print("peak over the %s phases: %s MB (target < %d MB)"
          % ("/".join(big_phases), mb(max((peaks[p] or 0) for p in big_phases)), MB_TARGET))
if copies_after:
    print("resident size %.0f s after the %d copies: %s MB (target < %d MB)"
          % (SETTLE, len(COPIES), mb(copies_after.get("settled")), MB_TARGET))
# smallwait has targets of its own (below).
own = [name for name in OWN_PHASES if name in peaks and name not in ("smallwait", "killed", "retry", "stop", "listed")]
if own:
    print("peak resident size: %s (target < %d MB in every phase)"
          % (", ".join("%s %s MB" % (name, mb(peaks[name])) for name in own), MB_EVERY_PHASE))
    spans = [(start, end) for name, _, _, start, end, _, _, _ in rows if name in own]
    mine = [ms for t, ms, _ in waits if any(s <= t < e for s, e in spans)]
    print("probe over the %s phases: %s (target: worst < 250 ms)" % ("/".join(own), spread(mine)))
    print("server crashes: %s (target: none)"
          % (", ".join("%s: exit status %s" % crash for crash in server.exits) or "none"))
if small_result:
    print("the small run's document while the big ones wait: %.2f s, %d of %d big opens unanswered then (target < 0.5 s)"
          % (small_result["took"], small_result["waiting"], len(DOCS[:CACHED])))
if "after" in leavers_result:
    print("next.zip opened after the leavers: %.2f s; on an idle server: %.2f s (ratio %.2f, target <= 1.5)"
          % (leavers_result["after"], leavers_result["idle"], leavers_result["after"] / max(leavers_result["idle"], 1e-3)))
    print("server CPU over the %.0f s after the leavers left: %s s (the same open took %.1f s on the idle server)"
          % (leavers_result["watched"], "-" if leavers_result["cpu"] is None else "%.1f" % leavers_result["cpu"],
             leavers_result["idle cpu"]))
for what, (worst, n, every) in smallwait_result.items():
    print("the small %s while %d big runs open: worst %s over %d asks made while they opened (%.2f s over all %d);"
          " target < 0.5 s" % (what, min(SMALLWAIT_RUNS, len(BIG) + 1 + len(DOCS)),
                               "-" if worst is None else "%.2f s" % worst, n, every, SMALLWAIT_ASKS))
if killed_result:
    print("the document asked again after its clients were killed while its cache was written: %s of %d tries"
          " answered, worst %.2f s (target: every one)"
          % (sum(1 for w, _ in killed_result if w == "200"), len(killed_result), max(t for _, t in killed_result)))
for what, (untimed, total, tries, status) in retry_result.items():
    print("the %s by a client with a %.0f s timeout: %s in %.2f s over %d tries, untimed %.2f s (ratio %.2f,"
          " target <= 2)" % (what, RETRY_TIMEOUT, status or "unanswered", total, tries, untimed,
                              total / max(untimed, 1e-3)))
if stop_result:
    print("SIGTERM while %d big runs open: exit after %s (target within 1 s); the clients' closes after %s s"
          % (len(STOPS), "-" if stop_result["exit"] is None else "%.2f s" % stop_result["exit"],
             ", ".join("%.2f" % c for c in stop_result["closes"]) or "-"))
if listed_result:
    bound = listed_result["bound"]
    print("the listed run's document: %s, %.0f MB%s; peak %s MB (target: 200, JSON, peak < %s MB, the bound + 300 MB)"
          % (listed_result["status"], listed_result["size"] / 1048576, ", JSON" if listed_result["parses"] else ", not JSON",
             mb(peaks.get("listed")), "-" if bound is None else "%.0f" % (bound + 300)))
time.sleep(SETTLE)
print("server's peak resident size over all phases: %s MB; final (%.0f s after the last phase): %s MB"
      % (mb(max((p or 0) for p in peaks.values()) if peaks else None), SETTLE, mb(status_kb("VmRSS"))))
if server.proc is not None:
    server.stop(report=True)
