"""The host runtime's reading of a benchmark output.xml with the same child
queries the robot reader makes: xml.etree.ElementTree's parse, then the
first suite's name and status, the statistics totals and suite entries,
every suite with tests, and per test its status, doc and documented
children's doc and status. Prints the best time of REPEATS and the
process's peak resident memory.

usage: python_etree.py FILE REPEATS
prints: "python SECONDS" and "python-rss BYTES"
"""
import resource
import sys
import time
import xml.etree.ElementTree as ET


def read(path):
    root = ET.parse(path).getroot()
    root.find("suite").get("name")
    status = root.find("suite/status")
    status.get("starttime"), status.get("endtime")
    stats = root.find("statistics")
    for stat in stats.find("total"):
        if stat.text == "All Tests":
            stat.get("pass"), stat.get("fail"), stat.get("skip")
            break
    stat_ids = [s.get("id") for s in stats.findall("suite/stat")]
    records = 0
    stack = list(reversed(root.findall("suite")))
    while stack:
        suite = stack.pop()
        tests = suite.findall("test")
        if tests:
            suite.get("id"), suite.get("name"), suite.get("source")
            suite.find("status").get("status")
            records += 1
        for test in tests:
            st = test.find("status")
            st.get("starttime"), st.get("endtime"), st.get("status")
            test.get("name"), test.get("id"), test.findtext("doc")
            records += 1
            for child in test:
                if child.find("doc") is not None:
                    st = child.find("status")
                    st.get("starttime"), st.get("endtime"), st.get("status")
                    child.get("name"), child.get("id"), child.find("doc").text
                    records += 1
        stack.extend(reversed(suite.findall("suite")))
    return records, len(stat_ids)


path, repeats = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(repeats):
    start = time.perf_counter()
    read(path)
    times.append(time.perf_counter() - start)
print("python %.3f" % min(times))
print("python-rss %d" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024))
