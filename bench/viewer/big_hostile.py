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
A probe process asks for the oldest run's one-entry page every 50 ms
throughout. Each phase's peak is the server's VmHWM, reset at the phase's
start (/proc/PID/clear_refs), or the highest VmRSS sampled every 50 ms when
that cannot be reset. The final resident size is read SETTLE s after the
last phase.
"""
import json
import os
import sys
import threading
import time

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
        while not self.stopping.is_set():
            kb = status_kb("VmRSS")
            if kb is None:
                return
            self.high = max(self.high, kb)
            time.sleep(0.05)

    def take(self):
        high, self.high = self.high, status_kb("VmRSS") or 0
        return high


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


def phase_together(deadline):
    results = {}
    start = threading.Barrier(len(BIG))

    def client(name):
        start.wait()
        results[name] = get(base, "/results/" + rid(ID_OF[name]), deadline=deadline, keep=False)

    threads = [threading.Thread(target=client, args=(name,), daemon=True) for name in BIG]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    for name in BIG:
        status, body, took = results.get(name) or (None, 0, 0.0)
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


count = json.loads(get(base, "/results?offset=0&limit=0")[1])["count"]
if count != len(ORDER):
    print("warning: %d runs listed where %d were made; other archive folders shift the result ids"
          % (count, len(ORDER)))
# The oldest run's one-entry page (logs-only.zip): it comes last in the list.
probe = Probe(base, "/results?offset=%d&limit=1" % (count - 1))
sampler = Sampler()
rows = []
for name in phases:
    print("%s (from %.2f s):" % (name, time.time() - T0), flush=True)
    if not alive():
        rows.append((name, "server gone", 0.0, time.time(), time.time(), None, None, None))
        continue
    hwm = reset_peak()
    sampler.take()
    start = time.time()
    deadline = start + PHASE_TIMEOUT
    answers = globals()["phase_" + name](deadline)
    end = time.time()
    high = sampler.take()
    peak = status_kb("VmHWM") if hwm else high
    final = status_kb("VmRSS")
    rows.append((name, answers, end - start, start, end, peak, final, end >= deadline))
sampler.stopping.set()
waits = probe.stop()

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
time.sleep(SETTLE)
print("server's peak resident size over all phases: %s MB; final (%.0f s after the last phase): %s MB"
      % (mb(max((p or 0) for p in peaks.values()) if peaks else None), SETTLE, mb(status_kb("VmRSS"))))
