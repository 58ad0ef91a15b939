"""Client pieces shared by the viewer's hostile-archive benches.

get(base, target, ...)   one GET on loopback: (status, body, seconds); the
                         body is read in 1 MiB chunks, given up at `deadline`
                         (an absolute time.time(); status None then) and, with
                         keep=False, only counted (body is then its length)
                         unless the status is an error's or the body is under
                         64 KiB (an errored run's short answer is then seen);
                         a chunked answer cut short is no answer (None)
Probe(base, target)      asks for `target` every 50 ms in a process of its own
                         (as a thread of the client it would wait on the
                         interpreter lock while the client decodes a big
                         answer, and count that as the server's wait);
                         stop() gives [(started, wait in ms, status), ...];
                         pause() waits for the page under way and asks no
                         more until resume() (while a server is restarted)
spread(waits_ms)         "worst W ms, p99 P ms, median M ms" of a list
running(pid)             whether the process pid runs (one ended but not yet
                         reaped does not)
"""
import http.client
import multiprocessing
import socket
import threading
import time
import urllib.error
import urllib.request

SMALL = 64 * 1024


def get(base, target, timeout=600, deadline=None, keep=True):
    t0 = time.time()
    if deadline is not None:
        timeout = max(0.1, min(timeout, deadline - t0))
    body, size, status = [], 0, None
    try:
        try:
            r = urllib.request.urlopen(base + target, timeout=timeout)
        except urllib.error.HTTPError as e:
            r = e
            keep = True
        with r:
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    status = r.status if hasattr(r, "status") else r.code
                    break
                size += len(chunk)
                if keep or size <= SMALL:
                    body.append(chunk)
                if deadline is not None and time.time() > deadline:
                    break
    except (urllib.error.URLError, socket.timeout, ConnectionError, OSError, http.client.HTTPException):
        # A streamed answer cut short (IncompleteRead) is no answer either.
        status = None
    return status, (b"".join(body) if keep or size <= SMALL else size), time.time() - t0


def _probe(base, target, period, timeout, done, paused, idle, out):
    # Each wait is sent as it starts and as it ends, so that one the server
    # still holds when the probe is stopped is counted too.
    while not done.is_set():
        if paused.is_set():
            idle.set()
            time.sleep(0.01)
            continue
        t0 = time.time()
        out.send((t0, None, None))
        status, _, took = get(base, target, timeout=timeout)
        out.send((t0, took * 1000, status))
        time.sleep(max(0, period - (time.time() - t0)))


class Probe:
    def __init__(self, base, target, period=0.05, timeout=60):
        self.done, self.paused, self.idle = multiprocessing.Event(), multiprocessing.Event(), multiprocessing.Event()
        self.timeout = timeout
        self.receiver, sender = multiprocessing.Pipe(duplex=False)
        self.process = multiprocessing.Process(target=_probe, args=(base, target, period, timeout, self.done,
                                                                    self.paused, self.idle, sender))
        self.process.start()
        sender.close()
        self.waits, self.started = [], None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                t0, ms, status = self.receiver.recv()
            except (EOFError, OSError):
                return
            if ms is None:
                self.started = t0
            else:
                self.waits.append((t0, ms, status))
                self.started = None

    def pause(self):
        self.paused.set()
        self.idle.wait(self.timeout + 5)

    def resume(self):
        self.idle.clear()
        self.paused.clear()

    def stop(self, grace=2):
        """[(started, wait in ms, status)]: a wait the server still holds
        after `grace` s is ended there and counted as it stands (status None)."""
        self.done.set()
        self.process.join(grace)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()
        self.reader.join(5)
        if self.started is not None:
            self.waits.append((self.started, (time.time() - self.started) * 1000, None))
        return self.waits


def spread(waits_ms):
    if not waits_ms:
        return "no pages"
    w = sorted(waits_ms)
    return "worst %.0f ms, p99 %.0f ms, median %.0f ms" % (w[-1], w[min(len(w) - 1, int(len(w) * 0.99))], w[len(w) // 2])


def running(pid):
    # One ended but not yet reaped is no server.
    try:
        with open("/proc/%d/status" % pid) as f:
            return not any(line.startswith("State:\tZ") for line in f)
    except OSError:
        return False
