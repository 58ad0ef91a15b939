"""Records per second through the standard library's FileHandler with the
task-log format string; the per-record fields are filled by a filter."""
import logging, os, socket, sys, threading, time, itertools

path, total = sys.argv[1], int(sys.argv[2])
FMT = ("%(seqnum)s: %(hostname)s: %(asctime)s: %%%(varno_appname)s-%(varno_sev)s-"
       "%(varno_msgname)s: %(tags)s%(message)s")
counter = itertools.count()

class Fields(logging.Filter):
    def filter(self, r):
        r.seqnum = next(counter)
        r.hostname = socket.gethostname()
        r.tags = "%%[pid=%d][pname=%s]: " % (r.process, r.processName)
        r.varno_appname, r.varno_sev, r.varno_msgname = "BENCH", 6, r.levelname
        return True

for threads in (1, 8):
    for lines in (1, 3):
        msg = "Starting section setup" if lines == 1 else "Result:\n  passed\n  done"
        if os.path.exists(path):
            os.remove(path)
        h = logging.FileHandler(path)
        h.setFormatter(logging.Formatter(FMT, "%Y-%m-%dT%H:%M:%S"))
        h.addFilter(Fields())
        log = logging.getLogger("bench%d%d" % (lines, threads))
        log.setLevel(logging.INFO)
        log.addHandler(h)
        per = total // threads
        def work():
            for _ in range(per):
                log.info(msg)
        start = time.perf_counter()
        if threads == 1:
            work()
        else:
            ts = [threading.Thread(target=work) for _ in range(threads)]
            for t in ts: t.start()
            for t in ts: t.join()
        rps = threads * per / (time.perf_counter() - start)
        h.close()
        print("python %d %d %.0f" % (threads, lines, rps))
