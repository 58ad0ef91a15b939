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
             or answer; then the same with the term*.zip runs' documents and
             first sections
  listed     temporary mode, restarted with --max-parse-memory SERVE_MEMORY:
             listed.zip's list entry (status "completed"), then its
             document, whose whole text does not fit the bound beside its
             run: streamed, it must be 200 and parse as JSON, the server's
             peak under the bound + 300 MB
The next five run servers under --max-parse-memory STREAM_MEMORY, where
doc01's whole document does not fit beside its run; their asks are made by
curl, given up after ASK_WAIT s:
  slowreader     doc01's and doc02's first sections and doc01's document,
                 in turn; on a new server the same while a client reads
                 doc01's document at READ_RATE a second
  streamedretry  doc01's document untimed; on a new server by a client with
                 a STREAMED_TIMEOUT s timeout asking again until whole
                 (STREAMED_WAIT s at most): its time and the server's CPU
  oneparse       doc01's document twice, then HEAD, under FIT_MEMORY, then
                 under STREAM_MEMORY: time, CPU and the log's parse starts
  bigfile        kept mode: doc01's document once, then BIGFILE_CLIENTS wrk
                 clients for BIGFILE_SECONDS s against the server and
                 against nginx serving its cache file on NGINX_PORT
  twelve         doc01's document once; on a new server by TWELVE clients at
                 once: CPU, parse starts, the files written, the peak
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
from probe import Probe, get, running, spread  # noqa: E402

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
# The phases over documents whose whole text does not fit beside their run.
STREAM_MEMORY = os.environ.get("STREAM_MEMORY", "400M")
FIT_MEMORY = os.environ.get("FIT_MEMORY", "4G")
ASK_WAIT = float(os.environ.get("ASK_WAIT", "120"))
READ_RATE = os.environ.get("READ_RATE", "300k")
STREAMED_TIMEOUT = float(os.environ.get("STREAMED_TIMEOUT", "1"))
STREAMED_WAIT = float(os.environ.get("STREAMED_WAIT", "60"))
BIGFILE_CLIENTS = int(os.environ.get("BIGFILE_CLIENTS", "8"))
BIGFILE_SECONDS = int(os.environ.get("BIGFILE_SECONDS", "5"))
NGINX_PORT = int(os.environ.get("NGINX_PORT", "0")) or urllib.parse.urlsplit(base).port + 1
NGINX_WORKERS = os.environ.get("NGINX_WORKERS", "auto")
TWELVE = int(os.environ.get("TWELVE", "12"))
OWN_PHASES = ("cached", "small", "leavers", "sections", "smallwait", "killed", "retry", "stop", "listed",
              "slowreader", "streamedretry", "oneparse", "bigfile", "twelve")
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
TERMS = [name for name, _ in ORDER if name.startswith("term")]
T0 = time.time()


def rid(n):
    return "LOG%07d" % n


def doc_target(name):
    return "/results/" + rid(ID_OF[name])


def section_target(name):
    return doc_target(name) + "/sections/1"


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
    return running(pid)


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


def ask_at_once(targets, deadline, ends=None):
    """Each of targets (label -> target) asked by a client of its own, at
    once: label -> (status, body, seconds), body counted; `ends`, when
    given, gets the time each answer ended."""
    results = {}
    start = threading.Barrier(len(targets))

    def client(label):
        start.wait()
        results[label] = get(base, targets[label], deadline=deadline, keep=False)
        if ends is not None:
            ends[label] = time.time()

    threads = [threading.Thread(target=client, args=(label,), daemon=True) for label in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    return {label: results.get(label) or (None, 0, 0.0) for label in targets}


def open_at_once(names, deadline, ends=None):
    """Each run's document asked by a client of its own, at once."""
    return ask_at_once({name: "/results/" + rid(ID_OF[name]) for name in names}, deadline, ends)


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


def stop_case(case, targets, deadline):
    """targets (label -> target) asked at once on a new server, a client
    each, and STOP_AFTER s later SIGTERM: stop_result[case] gets the time
    to the exit (None when it had to be killed) and each client's close."""
    server.restart(kept=False)
    ends, got = {}, {}
    opener = threading.Thread(target=lambda: got.update(ask_at_once(targets, deadline, ends)), daemon=True)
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
    result = stop_result[case] = {}
    if server.proc.poll() is None:
        server.proc.kill()
        server.proc.wait()
        result["exit"] = None
        print("  SIGTERM: not ended after %.0f s, so it is killed (SIGKILL)" % STOP_WAIT, flush=True)
    else:
        result["exit"] = gone - t0
    opener.join(10)
    answered = [label for label in targets if ends.get(label, t0) < t0]
    # After the signal: a close without an answer, or an answer (status) all the same.
    later = [(ends[label] - t0, (got.get(label) or (None,))[0]) for label in targets
             if label in ends and label not in answered]
    closes = sorted(t for t, status in later if not status)
    late_answers = sorted("%s after %.2f s" % (status, t) for t, status in later if status)
    result.update(closes=closes, answered=len(answered), load=busy, asks=len(targets))
    print("  %s: SIGTERM %.1f s after %d asks (load average %.1f): ended in %s, exit status %s; %d answered before"
          " it; closes after %s s; answers after it: %s"
          % (case, STOP_AFTER, len(targets), busy, "-" if result["exit"] is None else "%.2f s" % result["exit"],
             exit_text(server.proc.returncode), len(answered), ", ".join("%.2f" % c for c in closes) or "-",
             ", ".join(late_answers) or "none"), flush=True)
    return "%s: exit %s in %s s" % (case, exit_text(server.proc.returncode),
                                    "-" if result["exit"] is None else "%.2f" % result["exit"])


def phase_stop(deadline):
    # The stop*.zip runs' documents; then the term*.zip runs' documents and
    # first sections, so that their parses are under way.
    whats = [stop_case("documents", {name: doc_target(name) for name in STOPS}, deadline)]
    if TERMS:
        targets = {name: doc_target(name) for name in TERMS}
        targets.update({name + " section": section_target(name) for name in TERMS})
        whats.append(stop_case("documents and sections", targets, deadline))
    return "; ".join(whats)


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


def curl(target, *opts, wait=ASK_WAIT):
    """One ask by curl (a process of its own, so this script's interpreter
    adds no wait), given up after `wait` s: (status, bytes, seconds), the
    status None unless the whole answer came."""
    t0 = time.time()
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "%g" % wait, "-w", "%{http_code} %{size_download}",
                        *opts, base + target], capture_output=True, text=True)
    code, size = (p.stdout.split() + ["000", "0"])[:2]
    return (int(code) if p.returncode == 0 and code != "000" else None), int(size), time.time() - t0


def said(status, size, took, wait=ASK_WAIT):
    return ("%s, %d bytes, in %.2f s" % (status, size, took) if status
            else "no answer in %.0f s (%d bytes)" % (min(took, wait), size))


def parse_starts():
    """The "Parsing" lines in the server's log so far (0 when it logs none)."""
    try:
        with open(server.out, errors="replace") as f:
            return sum(1 for line in f if "Parsing " in line)
    except (OSError, TypeError):
        return 0


def costed(target, *opts, wait=ASK_WAIT):
    """An ask by curl with what it cost the server: status, size, took,
    cpu (utime + stime, delta) and parses (the log's parse starts, delta)."""
    cpu, starts = cpu_seconds() or 0, parse_starts()
    status, size, took = curl(target, *opts, wait=wait)
    return dict(status=status, size=size, took=took, cpu=(cpu_seconds() or 0) - cpu, parses=parse_starts() - starts)


def cost_row(what, c):
    print("  %-28s %s; server CPU %.2f s, parse starts logged %d"
          % (what, said(c["status"], c["size"], c["took"]), c["cpu"], c["parses"]), flush=True)
    return "%s" % (c["status"] or "no answer")


def ratio(a, b):
    return a / max(b, 1e-3)


def verdict(ok):
    return "PASS" if ok else "MISS"


slowreader_result = {}


def phase_slowreader(deadline):
    big, other = DOCS[0], DOCS[1]
    asks = (("its section", section_target(big)), ("the other run's section", section_target(other)),
            ("its document", doc_target(big)))
    server.restart(kept=False, memory=STREAM_MEMORY)
    print("  without a reader:", flush=True)
    alone = {what: curl(target) for what, target in asks}
    for what, answer_ in alone.items():
        print("  %-28s %s" % (what, said(*answer_)), flush=True)
    server.restart(kept=False, memory=STREAM_MEMORY)
    headers = os.path.join(WORK, "slowreader.headers")
    open(headers, "w").close()
    reader = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-D", headers, "--limit-rate", READ_RATE,
                               "-m", "%g" % max(1, deadline - time.time()), base + doc_target(big)])
    try:
        t0 = time.time()
        while not open(headers).read().strip() and reader.poll() is None and time.time() < t0 + ASK_WAIT:
            time.sleep(0.05)
        first = (open(headers).readline().strip() or "no answer") + " after %.2f s" % (time.time() - t0)
        print("  a reader at %s/s: %s; meanwhile:" % (READ_RATE, first), flush=True)
        busy = {what: curl(target) for what, target in asks}
        for what, answer_ in busy.items():
            print("  %-28s %s (%.2f times its time alone)" % (what, said(*answer_), ratio(answer_[2], alone[what][2])),
                  flush=True)
        slowreader_result.update(alone=alone, busy=busy, peak=status_kb("VmHWM"), reader=first)
    finally:
        reader.kill()
        reader.wait()
    return ", ".join("%s %s" % (what, a[0] or "no answer") for what, a in busy.items())


streamedretry_result = {}


def alone_then_fresh(label):
    """doc01's document asked once on a new server (its time and CPU, shown
    as `label`), then a new server for the phase's own asks."""
    target = doc_target(DOCS[0])
    server.restart(kept=False, memory=STREAM_MEMORY)
    alone = costed(target)
    cost_row(label, alone)
    server.restart(kept=False, memory=STREAM_MEMORY)
    return target, alone


def phase_streamedretry(deadline):
    target, untimed = alone_then_fresh("untimed")
    cpu, t0, tries, whole = cpu_seconds() or 0, time.time(), 0, False
    while not whole and time.time() < min(deadline, t0 + STREAMED_WAIT):
        tries += 1
        status, size, _ = curl(target, wait=STREAMED_TIMEOUT)
        whole = status == 200 and (size == untimed["size"] or not untimed["status"])
    took, spent = time.time() - t0, (cpu_seconds() or 0) - cpu
    streamedretry_result.update(untimed=untimed, whole=whole, took=took, tries=tries, cpu=spent)
    print("  a client with a %.0f s timeout: %s after %d tries, %.2f s; server CPU %.2f s"
          % (STREAMED_TIMEOUT, "the whole answer" if whole else "never whole", tries, took, spent), flush=True)
    return "whole in %.2f s" % took if whole else "never whole"


oneparse_result = {}


def phase_oneparse(deadline):
    target = doc_target(DOCS[0])
    whats = []
    for memory in (FIT_MEMORY, STREAM_MEMORY):
        server.restart(kept=False, memory=memory)
        asks = {"first": costed(target), "second": costed(target), "HEAD": costed(target, "-I")}
        for what, c in asks.items():
            whats.append(cost_row("%s, %s" % (memory, what), c))
        oneparse_result[memory] = asks
    return ", ".join(whats)


class Nginx:
    """nginx serving `path` at /doc on NGINX_PORT, with a config of its own;
    run as root, its workers are root too, since as nobody they could not
    read the bench's folder (mode 700)."""

    def __init__(self, path):
        folder = os.path.join(WORK, "nginx")
        os.makedirs(folder, exist_ok=True)
        self.conf = os.path.join(folder, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("""%sworker_processes %s;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/json;
  server {
    listen 127.0.0.1:%d;
    location = /doc { alias %s; }
  }
}
""" % ("user root;\n" if os.geteuid() == 0 else "", NGINX_WORKERS, folder, folder, NGINX_PORT, path))
        subprocess.run(["nginx", "-c", self.conf], check=True)
        self.url = "http://127.0.0.1:%d/doc" % NGINX_PORT

    def stop(self):
        subprocess.run(["nginx", "-c", self.conf, "-s", "stop"], check=False, stderr=subprocess.DEVNULL)


def wrk(url):
    """BIGFILE_CLIENTS clients for BIGFILE_SECONDS s: (2xx answers a
    second, the non-2xx and socket error lines)."""
    out = subprocess.run(["wrk", "-t%d" % BIGFILE_CLIENTS, "-c%d" % BIGFILE_CLIENTS, "-d%ds" % BIGFILE_SECONDS,
                          "--timeout", "%ds" % (BIGFILE_SECONDS + 30), url],
                         capture_output=True, text=True, timeout=BIGFILE_SECONDS + 60).stdout
    answers, seconds, failed = 0, BIGFILE_SECONDS, 0
    for line in out.splitlines():
        words = line.split()
        if len(words) > 3 and words[1] == "requests" and words[2] == "in":
            answers, seconds = int(words[0]), float(words[3].rstrip(",s"))
        elif line.strip().startswith("Non-2xx"):
            failed = int(words[-1])
    errors = "; ".join(line.strip() for line in out.splitlines() if "Non-2xx" in line or "Socket errors" in line)
    return (answers - failed) / max(seconds, 1e-3), errors


bigfile_result = {}


def phase_bigfile(deadline):
    name = DOCS[0]
    target = doc_target(name)
    server.restart(kept=True, memory=STREAM_MEMORY)
    made = curl(target)
    print("  asked once: %s" % said(*made), flush=True)
    path = os.path.join(WORK, "kept", name[:-4], CACHE_FILE)
    if not os.path.exists(path):
        # No cache written: nginx serves the answer as this server sent it.
        path = os.path.join(WORK, "nginx-doc.json")
        subprocess.run(["curl", "-s", "-o", path, base + target], check=False)
        print("  no %s was written; nginx serves the answer saved from a second ask" % CACHE_FILE, flush=True)
    nginx = Nginx(path)
    try:
        ours, theirs = wrk(base + target), wrk(nginx.url)
    finally:
        nginx.stop()
    size = os.path.getsize(path)
    for who, (rps, errors) in (("ours", ours), ("nginx", theirs)):
        print("  %-6s %8.2f whole answers/s %9.1f MB/s %s" % (who, rps, rps * size / 1048576, errors), flush=True)
    bigfile_result.update(ours=ours, nginx=theirs, size=size)
    return "ours %.2f/s, nginx %.2f/s" % (ours[0], theirs[0])


class BigFiles(threading.Thread):
    """The files over 1 MB that appear under folder while it runs, but the
    extracted results.json: path -> the largest size seen."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder, self.seen, self.stopping = folder, {}, threading.Event()
        self.before = {path for path, _ in self.files()}
        self.start()

    def files(self):
        for root, _, files in os.walk(self.folder):
            for f in files:
                try:
                    size = os.path.getsize(os.path.join(root, f))
                except OSError:
                    continue
                if size > 1 << 20 and f != "results.json":
                    yield os.path.join(root, f), size

    def run(self):
        while not self.stopping.is_set():
            for path, size in self.files():
                if path not in self.before:
                    self.seen[path] = max(size, self.seen.get(path, 0))
            time.sleep(0.05)


twelve_result = {}


def phase_twelve(deadline):
    target, one_ask = alone_then_fresh("one client alone")
    files = BigFiles(WORK)
    cpu, starts = cpu_seconds() or 0, parse_starts()
    answers = ask_at_once({k: target for k in range(TWELVE)}, min(deadline, time.time() + ASK_WAIT))
    spent, parses = (cpu_seconds() or 0) - cpu, parse_starts() - starts
    files.stopping.set()
    files.join()
    # A file gone by the answers' end was a member's extraction under way
    # (renamed into place), not one that later asks could be served from.
    kept = {p: s for p, s in files.seen.items() if os.path.exists(p)}
    whats = [answer(status, body, deadline) for status, body, _ in answers.values()]
    times = [took for _, _, took in answers.values()]
    twelve_result.update(one=one_ask, cpu=spent, parses=parses, files=kept, peak=status_kb("VmHWM"), whats=whats)

    def listed(found):
        return ", ".join("%s (%d MB)" % (os.path.relpath(p, WORK), s >> 20) for p, s in found.items()) or "none"

    print("  %d clients at once: %s, %.2f to %.2f s; server CPU %.2f s (one alone %.2f s), parse starts logged %d;"
          " files written and kept: %s; gone since: %s"
          % (TWELVE, tally(whats), min(times), max(times), spent, one_ask["cpu"], parses, listed(kept),
             listed({p: s for p, s in files.seen.items() if p not in kept})), flush=True)
    return tally(whats)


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
own = [name for name in ("cached", "small", "leavers", "sections") if name in peaks]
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
for case, result in stop_result.items():
    print("SIGTERM while %d asks (%s) are under way: exit after %s (target within 1 s: %s); the clients' closes"
          " after %s s" % (result["asks"], case, "-" if result["exit"] is None else "%.2f s" % result["exit"],
                           verdict(result["exit"] is not None and result["exit"] <= 1),
                           ", ".join("%.2f" % c for c in result["closes"]) or "-"))
if listed_result:
    bound = listed_result["bound"]
    print("the listed run's document: %s, %.0f MB%s; peak %s MB (target: 200, JSON, peak < %s MB, the bound + 300 MB)"
          % (listed_result["status"], listed_result["size"] / 1048576, ", JSON" if listed_result["parses"] else ", not JSON",
             mb(peaks.get("listed")), "-" if bound is None else "%.0f" % (bound + 300)))
stream_bound = megabytes(STREAM_MEMORY)
if slowreader_result:
    for what, (status, size, took) in slowreader_result["busy"].items():
        alone = slowreader_result["alone"][what][2]
        print("slowreader: %s while the document is read at %s/s: %s; alone %.2f s (ratio %.2f, target <= 1.5: %s)"
              % (what, READ_RATE, said(status, size, took), alone, ratio(took, alone),
                 verdict(status == 200 and took <= 1.5 * alone)))
    peak = slowreader_result["peak"]
    print("slowreader: peak with the reader %s MB (target < %.0f MB, the bound + 300 MB: %s)"
          % (mb(peak), stream_bound + 300, verdict(peak is not None and peak / 1024 < stream_bound + 300)))
if streamedretry_result:
    r, u = streamedretry_result, streamedretry_result["untimed"]
    print("streamedretry: the whole document by a client with a %.0f s timeout %s, %d tries; untimed %.2f s"
          " (ratio %.2f, target <= 2: %s)" % (STREAMED_TIMEOUT, "in %.2f s" % r["took"] if r["whole"] else
                                             "never in %.0f s" % r["took"], r["tries"], u["took"],
                                             ratio(r["took"], u["took"]), verdict(r["whole"] and r["took"] <= 2 * u["took"])))
    print("streamedretry: server CPU %.2f s; one untimed ask %.2f s (ratio %.2f, target <= 1.5: %s)"
          % (r["cpu"], u["cpu"], ratio(r["cpu"], u["cpu"]), verdict(r["whole"] and r["cpu"] <= 1.5 * u["cpu"])))
if len(oneparse_result) == 2:
    fit, tight = oneparse_result[FIT_MEMORY], oneparse_result[STREAM_MEMORY]
    print("oneparse: the document's first ask: server CPU %.2f s under %s, %.2f s under %s (ratio %.2f, target <= 1.2:"
          " %s)" % (tight["first"]["cpu"], STREAM_MEMORY, fit["first"]["cpu"], FIT_MEMORY,
                    ratio(tight["first"]["cpu"], fit["first"]["cpu"]),
                    verdict(tight["first"]["status"] == 200 and tight["first"]["cpu"] <= 1.2 * fit["first"]["cpu"])))
    for memory, asks in oneparse_result.items():
        print("oneparse: under %s the second ask %s, the first %s (ratio %.2f, target <= 0.1: %s); parse starts"
              " logged %d and %d; HEAD %s, CPU %.2f s"
              % (memory, said(asks["second"]["status"], asks["second"]["size"], asks["second"]["took"]),
                 said(asks["first"]["status"], asks["first"]["size"], asks["first"]["took"]),
                 ratio(asks["second"]["took"], asks["first"]["took"]),
                 verdict(asks["second"]["status"] == 200 and asks["second"]["took"] <= 0.1 * asks["first"]["took"]),
                 asks["first"]["parses"], asks["second"]["parses"],
                 said(asks["HEAD"]["status"], asks["HEAD"]["size"], asks["HEAD"]["took"]), asks["HEAD"]["cpu"]))
if bigfile_result:
    ours, theirs = bigfile_result["ours"], bigfile_result["nginx"]
    size = bigfile_result["size"] / 1048576
    print("bigfile: the %.0f MB cached document to %d clients for %d s: ours %.2f answers/s (%.0f MB/s), nginx"
          " (%s workers) %.2f answers/s (%.0f MB/s): ratio %.2f (target >= 0.5: %s)"
          % (size, BIGFILE_CLIENTS, BIGFILE_SECONDS, ours[0], ours[0] * size, NGINX_WORKERS,
             theirs[0], theirs[0] * size, ratio(ours[0], theirs[0]), verdict(ours[0] >= 0.5 * theirs[0] > 0)))
if twelve_result:
    r = twelve_result
    print("twelve: %d clients at once: %s; server CPU %.2f s, one alone %.2f s (ratio %.2f, target <= 1.5: %s);"
          " parse starts logged %d (one alone: %d); files written %d (target 1: %s); peak %s MB (target < %.0f MB: %s)"
          % (TWELVE, tally(r["whats"]), r["cpu"], r["one"]["cpu"], ratio(r["cpu"], r["one"]["cpu"]),
             verdict(r["cpu"] <= 1.5 * r["one"]["cpu"]), r["parses"], r["one"]["parses"], len(r["files"]),
             verdict(len(r["files"]) == 1), mb(r["peak"]), stream_bound + 300,
             verdict(r["peak"] is not None and r["peak"] / 1024 < stream_bound + 300)))
counted = [c["parses"] for asks in oneparse_result.values() for c in asks.values()]
counted += [twelve_result["parses"]] if twelve_result else []
if counted and not any(counted):
    print("(the server's log shows no \"Parsing\" lines at the level used: the parse counts above are 0 by that;"
          " the CPU figures stand for them)")
time.sleep(SETTLE)
print("server's peak resident size over all phases: %s MB; final (%.0f s after the last phase): %s MB"
      % (mb(max((p or 0) for p in peaks.values()) if peaks else None), SETTLE, mb(status_kb("VmRSS"))))
if server.proc is not None:
    server.stop(report=True)
