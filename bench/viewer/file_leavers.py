#!/usr/bin/env python3
"""file_leavers.py BASE PID TARGET PHASE: a phase of bench/viewer/file_leavers.sh
against the server PID at BASE, whose answer to TARGET (a run's document) is
sent from a file. Prints each figure, then a PASS or FAIL line per target;
exits 0 when every target passed, 1 otherwise.

Phases:
  leavers      READERS processes read the whole document again and again,
               each on a connection of its own kept alive, for READ_SECONDS
               s; then the same while LEAVERS clients (LEAVER_THREADS at a
               time, spread over the first LEAVE_SPREAD of the window) each
               read 1 to 2 MB of the answer and leave, in turn one of the
               WAYS below; then alone again. Targets: the server answers a
               list page after them, its process alive; the readers' bytes
               a second with the leavers at least 0.8 times those alone
               (the mean of before and after).
  ratelimited  RATE_CLIENTS curl processes at once download the document,
               each with --limit-rate RATE. Targets, for each: curl exits 0,
               the body's size is the Content-Length.

The ways a client leaves mid-body:
  drained    reads, takes what arrived meanwhile (1 MB more at most), closes
             with nothing unread
  unread     reads, waits until more arrived, closes with it unread (a reset)
  halfclose  half-closes (SHUT_WR) right after its request, reads, closes
  reset      SO_LINGER 0, reads, closes (a reset whatever is unread)
  killed     a process of its own, killed (SIGKILL) once it has read
"""
import multiprocessing
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import running  # noqa: E402

WAYS = ("drained", "unread", "halfclose", "reset", "killed")
READERS = int(os.environ.get("READERS", "8"))
READ_SECONDS = float(os.environ.get("READ_SECONDS", "10"))
LEAVERS = int(os.environ.get("LEAVERS", "200"))
LEAVER_THREADS = int(os.environ.get("LEAVER_THREADS", "20"))
LEAVE_SPREAD = float(os.environ.get("LEAVE_SPREAD", "0.8"))
LEAVE_MIN, LEAVE_MAX = 1000000, 2000000
RATE = os.environ.get("RATE", "200k")
RATE_CLIENTS = int(os.environ.get("RATE_CLIENTS", "3"))
RATE_WAIT = float(os.environ.get("RATE_WAIT", "300"))
THROUGHPUT_TARGET = 0.8


def request(host, port, target, keep_alive):
    return ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: %s\r\n\r\n"
            % (target, host, port, "keep-alive" if keep_alive else "close")).encode()


def read_head(s, buf):
    """The status and Content-Length of the answer on s, reading past its
    head; what followed the head is left in buf (a bytearray)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        buf += chunk
    end = buf.index(b"\r\n\r\n")
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    del buf[:end + 4]
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return int(lines[0].split()[1]), length


def reader(host, port, target, until, out):
    """Reads whole answers to target on kept-alive connections until `until`
    (time.time()), counting the bytes read by then; the answer under way
    then is read to its end all the same (a reader never leaves mid-body).
    Puts (bytes, whole answers, errors, first error)."""
    got = whole = errors = 0
    first = ""
    view = memoryview(bytearray(1 << 20))
    while time.time() < until:
        try:
            with socket.create_connection((host, port), timeout=30) as s:
                while time.time() < until:
                    s.sendall(request(host, port, target, True))
                    buf = bytearray()
                    status, length = read_head(s, buf)
                    if status != 200 or length is None:
                        raise ConnectionError("status %d, Content-Length %s" % (status, length))
                    left = length - len(buf)
                    got += len(buf)
                    while left > 0:
                        n = s.recv_into(view, min(left, len(view)))
                        if n == 0:
                            raise ConnectionError("closed mid-body")
                        if time.time() < until:
                            got += n
                        left -= n
                    whole += 1
        except OSError as e:
            errors += 1
            first = first or "%s: %s" % (type(e).__name__, e)
            # A server gone refuses at once: no busy loop meanwhile.
            time.sleep(0.05)
    out.put((got, whole, errors, first))


def read_for(base, target, seconds, beside=None):
    """READERS reader processes for `seconds`, and beside(seconds) called
    once they started (they are forked before any thread of it): (bytes a
    second, whole answers, errors, first error)."""
    u = urllib.parse.urlsplit(base)
    context = multiprocessing.get_context("fork")
    out = context.Queue()
    start = time.time()
    until = start + seconds
    procs = [context.Process(target=reader, args=(u.hostname, u.port, target, until, out)) for _ in range(READERS)]
    for p in procs:
        p.start()
    if beside:
        beside(seconds)
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    took = max(min(time.time(), until) - start, 1e-3)
    return (sum(r[0] for r in results) / took, sum(r[1] for r in results), sum(r[2] for r in results),
            next((r[3] for r in results if r[3]), ""))


def read_some(s, n):
    """Reads n bytes of the answer (head included) or up to its end."""
    got = 0
    while got < n:
        chunk = s.recv(min(65536, n - got))
        if not chunk:
            break
        got += len(chunk)
    return got


def leave(host, port, target, way, n):
    """One client that leaves mid-body the way `way` after n bytes: the bytes
    it read before leaving (an OSError's text when it could not)."""
    if way == "killed":
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--killed-client", host, str(port),
                                  target, str(n)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = child.stdout.readline()
        child.kill()
        child.wait()
        child.stdout.close()
        return int(line) if line.strip().isdigit() else (line.strip() or "no read")
    try:
        with socket.create_connection((host, port), timeout=30) as s:
            if way == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(request(host, port, target, False))
            if way == "halfclose":
                s.shutdown(socket.SHUT_WR)
            got = read_some(s, n)
            if way == "drained":
                # What arrived meanwhile, up to the moment nothing waits (the
                # server refills as fast as this reads: 1 MB more at most).
                s.setblocking(False)
                end = got + LEAVE_MIN
                try:
                    while got < end:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += len(chunk)
                except BlockingIOError:
                    pass
            elif way == "unread":
                select.select([s], [], [], 5)
            return got
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)


def killed_client(host, port, target, n):
    """The process of a "killed" leaver: reads n bytes, says how many, and
    waits to be killed."""
    try:
        s = socket.create_connection((host, port), timeout=30)
        s.sendall(request(host, port, target, False))
        print(read_some(s, n), flush=True)
    except OSError as e:
        print("%s: %s" % (type(e).__name__, e), flush=True)
        return
    time.sleep(600)


def leavers_at(base, target, seconds, results):
    """LEAVERS leavers spread over the first LEAVE_SPREAD of `seconds`, the
    ways in turn; results[k] is what leaver k returned."""
    u = urllib.parse.urlsplit(base)
    rng = random.Random(7)
    sizes = [rng.randint(LEAVE_MIN, LEAVE_MAX) for _ in range(LEAVERS)]
    start = time.time()
    every = seconds * LEAVE_SPREAD / max(LEAVERS, 1)
    next_k = [0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                k = next_k[0]
                next_k[0] += 1
            if k >= LEAVERS:
                return
            time.sleep(max(0.0, start + k * every - time.time()))
            results[k] = (WAYS[k % len(WAYS)], leave(u.hostname, u.port, target, WAYS[k % len(WAYS)], sizes[k]))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(LEAVER_THREADS)]
    for t in threads:
        t.start()
    return threads


def answers(base):
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "30", "-w", "%{http_code}",
                        base + "/results?offset=0&limit=1"], capture_output=True, text=True)
    return p.stdout.strip() or "none"


def sent_from(base, pid, target):
    """The server's open files while an answer to target is under way (read
    a little, then stalled): what it sends from."""
    u = urllib.parse.urlsplit(base)
    with socket.create_connection((u.hostname, u.port), timeout=30) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.sendall(request(u.hostname, u.port, target, False))
        read_some(s, 65536)
        files = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.endswith(".json"):
                files.add(link)
        # Read to its end: this client must not be one that leaves.
        while s.recv(1 << 20):
            pass
    return ", ".join(sorted(files)) or "no JSON file open (an answer from memory)"


def verdict(ok, what):
    print("%s  %s" % ("PASS" if ok else "FAIL", what), flush=True)
    return ok


def phase_leavers(base, pid, target):
    print("  sent from: %s" % sent_from(base, pid, target), flush=True)
    alone = read_for(base, target, READ_SECONDS)
    print("  %d readers alone, %.0f s: %.1f MB/s, %d whole answers, %d errors %s"
          % (READERS, READ_SECONDS, alone[0] / 1e6, alone[1], alone[2], alone[3]), flush=True)
    if not running(pid):
        print("  the server ended while the readers read alone", flush=True)
    results = [None] * LEAVERS
    threads = []
    beside = read_for(base, target, READ_SECONDS,
                      lambda seconds: threads.extend(leavers_at(base, target, seconds, results)))
    for t in threads:
        t.join(60)
    print("  %d readers beside %d leavers: %.1f MB/s, %d whole answers, %d errors %s"
          % (READERS, LEAVERS, beside[0] / 1e6, beside[1], beside[2], beside[3]), flush=True)
    for way in WAYS:
        mine = [r[1] for r in results if r is not None and r[0] == way]
        left = [b for b in mine if isinstance(b, int)]
        failed = sorted({b for b in mine if not isinstance(b, int)})
        print("  leavers %-9s %3d left mid-body after %.1f to %.1f MB; %d could not ask%s"
              % (way, len(left), min(left, default=0) / 1e6, max(left, default=0) / 1e6, len(mine) - len(left),
                 (" (" + "; ".join(failed[:3]) + ")") if failed else ""), flush=True)
    up = running(pid)
    status = answers(base) if up else "none"
    # Alone again, after: a neighbour's load that came or went meanwhile
    # falls on both sides of the comparison.
    if up:
        after = read_for(base, target, READ_SECONDS)
        print("  %d readers alone again: %.1f MB/s, %d whole answers, %d errors %s"
              % (READERS, after[0] / 1e6, after[1], after[2], after[3]), flush=True)
        alone_rate = (alone[0] + after[0]) / 2
    else:
        alone_rate = alone[0]
    ratio = beside[0] / max(alone_rate, 1.0)
    ok = verdict(up and status == "200", "server up after the leavers: process %s, a list page answered %s"
                 % ("alive" if up else "gone", status))
    ok &= verdict(ratio >= THROUGHPUT_TARGET, "readers beside the leavers at %.2f of alone (%.1f against %.1f MB/s; "
                  "target >= %.1f)" % (ratio, beside[0] / 1e6, alone_rate / 1e6, THROUGHPUT_TARGET))
    return ok


def phase_ratelimited(base, pid, target):
    print("  sent from: %s" % sent_from(base, pid, target), flush=True)
    # curl pauses whenever it is ahead of its rate, for as long as it takes
    # to fall back to it; how long differs from one download to the next, so
    # several at once give the pauses more chances.
    heads = [os.path.join(os.environ.get("TMPDIR", "/tmp"), "file_leavers.head.%d.%d" % (os.getpid(), k))
             for k in range(RATE_CLIENTS)]
    t0 = time.time()
    procs = [subprocess.Popen(["curl", "-s", "--limit-rate", RATE, "-m", "%g" % RATE_WAIT, "-D", head, "-o",
                               "/dev/null", "-w", "%{http_code} %{size_download}", base + target],
                              stdout=subprocess.PIPE, text=True) for head in heads]
    ok = True
    for k, (p, head) in enumerate(zip(procs, heads)):
        out = p.communicate()[0]
        took = time.time() - t0
        code, size = (out.split() + ["000", "0"])[:2]
        length = None
        try:
            with open(head, errors="replace") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
            os.unlink(head)
        except OSError:
            pass
        print("  curl %d --limit-rate %s: status %s, %s of %s bytes, ended within %.1f s, exit status %d"
              % (k + 1, RATE, code, size, length, took, p.returncode), flush=True)
        ok &= verdict(p.returncode == 0, "curl %d exit status %d (target 0)" % (k + 1, p.returncode))
        ok &= verdict(length is not None and int(size) == length,
                      "curl %d whole: %s bytes received, Content-Length %s" % (k + 1, size, length))
    up = running(pid)
    print("  server after: process %s, a list page answered %s"
          % ("alive" if up else "gone", answers(base) if up else "none"), flush=True)
    return ok


def main():
    if sys.argv[1] == "--killed-client":
        killed_client(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
        return 0
    base, pid, target, phase = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    phases = {"leavers": phase_leavers, "ratelimited": phase_ratelimited}
    return 0 if phases[phase](base, pid, target) else 1


if __name__ == "__main__":
    sys.exit(main())
