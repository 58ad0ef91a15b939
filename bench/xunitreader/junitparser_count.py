"""Loads an xunit file with junitparser and counts its outcomes, as the peer
of our whole parse.

usage: junitparser_count.py FILE REPEATS
prints: "python SECONDS CPU_SECONDS PEAK_MB total pass fail error skip" (best
wall and processor times of REPEATS, peak resident set of the process)
"""
import resource
import sys
import time

from junitparser import Error, Failure, JUnitXml, Skipped

path, repeats = sys.argv[1], int(sys.argv[2])
times = []
cpu_times = []
for _ in range(repeats):
    start = time.perf_counter()
    cpu_start = time.process_time()
    xml = JUnitXml.fromfile(path)
    total = passed = failed = errored = skipped = 0
    for suite in xml:
        for case in suite:
            total += 1
            result = case.result
            if not result:
                passed += 1
            elif isinstance(result[0], Failure):
                failed += 1
            elif isinstance(result[0], Error):
                errored += 1
            elif isinstance(result[0], Skipped):
                skipped += 1
    times.append(time.perf_counter() - start)
    cpu_times.append(time.process_time() - cpu_start)
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("python %.3f %.3f %.0f %d %d %d %d %d"
      % (min(times), min(cpu_times), peak_mb, total, passed, failed, errored, skipped))
