#!/usr/bin/env python3
"""make_big_hostile.py DIR CASES MILLION ROBOT_MSGS NS DETAILS_NS [ROBOT_TESTS]: big runs and
small zips that cost a parser much, beside the three sample runs (the oldest
of all, so that result ids follow the order below):
  LOG0000001..3   logs-only.zip, smoke.zip, nightly.zip (the samples)
  LOG0000004      cases.zip       a pytest-shaped xunit.xml of CASES cases
                                  (bench/xunitreader/gen_xunit.py; 100,000: 27 MB)
  LOG0000005      million.zip     MILLION one-line cases (1,000,000: 54 MB, a 2.6 MB zip)
  LOG0000006..8   robot1..3.zip   an output.xml of ROBOT_MSGS <msg> each, shared
                                  out among ROBOT_TESTS (default 1) tests of one
                                  keyword each (2,000,000: a 350 KB zip)
  LOG0000009      details.zip     a ResultsDetails.xml whose root has DETAILS_NS
                                  attributes before its xmlns, a testsuite of
                                  one script, then DETAILS_NS empty testsuites
  LOG0000010      namespace.zip   an xunit suite of NS attributes, then an
                                  xmlns:p, and NS children p:testcase (200,000: 4.7 MB,
                                  a 450 KB zip)
Every file is written in chunks straight into its zip member, so nothing is
whole in memory; zip entries carry a fixed time, so the output is the same
from run to run. Prints one line per archive (name, member size, zip size).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

target = sys.argv[1]
cases, million, robot_msgs, ns, details_ns = (int(a) for a in sys.argv[2:7])
robot_tests = int(sys.argv[7]) if len(sys.argv) > 7 else 1
samples = "tests/data/archives"
os.makedirs(target, exist_ok=True)
T = 1_700_000_000
order = ["logs-only.zip", "smoke.zip", "nightly.zip"]
for name in order:
    shutil.copyfile(os.path.join(samples, name), os.path.join(target, name))


class Member:
    """A zip DIR/zip_name of one deflated member `member`, written through
    `write` in chunks; stamped one minute after the archive before it."""

    def __init__(self, zip_name, member):
        self.path = os.path.join(target, zip_name)
        self.zip = zipfile.ZipFile(self.path, "w", zipfile.ZIP_DEFLATED, compresslevel=9)
        info = zipfile.ZipInfo(member, date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        self.out = self.zip.open(info, "w", force_zip64=True)
        self.size = 0
        self.parts = []

    def write(self, text):
        # Gathered to about 1 MiB per deflate call: many small calls are slow.
        self.parts.append(text)
        self.size += len(text)
        if len(self.parts) >= 4096:
            self.flush()

    def flush(self):
        self.out.write("".join(self.parts).encode())
        self.parts = []

    def close(self):
        self.flush()
        self.out.close()
        self.zip.close()
        order.append(os.path.basename(self.path))
        print("  %-16s %12d bytes unzipped, %10d bytes zipped" % (order[-1], self.size, os.path.getsize(self.path)))


# The 100,000-case run: the xunit reader's own bench file, copied into the zip.
with tempfile.TemporaryDirectory(dir=target) as tmp:
    subprocess.run([sys.executable, "bench/xunitreader/gen_xunit.py", tmp, str(cases)], check=True)
    z = Member("cases.zip", "xunit.xml")
    with open(os.path.join(tmp, "xunit.xml")) as f:
        for chunk in iter(lambda: f.read(1 << 20), ""):
            z.write(chunk)
    z.close()

# One-line cases: no output, no outcome child, 52 bytes each.
z = Member("million.zip", "xunit.xml")
z.write('<?xml version="1.0" encoding="utf-8"?>\n<testsuite name="million" tests="%d">\n' % million)
for i in range(million):
    z.write('<testcase classname="m.c%02d" name="t%06d" time="0"/>\n' % (i % 100, i))
z.write("</testsuite>\n")
z.close()

# Robot runs: tests of one documented keyword each, the messages shared out
# among them (a section page reads every message of the file; one keyword's
# page lists all of its own).
STAMP = 'starttime="20240131 08:00:00.000" endtime="20240131 08:00:01.000"'
for k in range(1, 4):
    z = Member("robot%d.zip" % k, "output.xml")
    z.write('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<robot generator="Robot 6.1.1 (Python 3.11.2 on linux)" generated="20240131 08:00:01.000" '
            'rpa="false" schemaversion="4">\n<suite id="s1" name="Messages %d" source="/bench/m.robot">\n' % k)
    tests = robot_tests
    for t in range(1, tests + 1):
        z.write('<test id="s1-t%d" name="Test %d" line="%d">\n<kw name="Chatty" library="resource">\n'
                '<doc>Logs a lot.</doc>\n' % (t, t, t))
        line = '<msg timestamp="20240131 08:00:00.500" level="INFO">m</msg>\n'
        for _ in range(robot_msgs // tests + (1 if t <= robot_msgs % tests else 0)):
            z.write(line)
        z.write('<status status="PASS" %s/>\n</kw>\n<status status="PASS" %s/>\n</test>\n' % (STAMP, STAMP))
    z.write('<status status="PASS" %s/>\n</suite>\n<statistics>\n<total>\n'
            '<stat pass="%d" fail="0" skip="0">All Tests</stat>\n</total>\n<tag>\n</tag>\n<suite>\n'
            '<stat pass="%d" fail="0" skip="0" id="s1" name="Messages %d">Messages %d</stat>\n</suite>\n'
            '</statistics>\n<errors>\n</errors>\n</robot>\n' % (STAMP, tests, tests, k, k))
    z.close()

# Result details: each path from the root that finds nothing in the real
# testsuite goes on through every empty one after it, resolving its default
# namespace past all the attributes before the xmlns.
z = Member("details.zip", "ResultsDetails.xml")
z.write('<?xml version="1.0" encoding="UTF-8"?>\n<ResultsDetails')
for i in range(details_ns):
    z.write(' a%d="%d"' % (i, i))
z.write(' xmlns="http://www.veska.com/ResultsDetails">\n')
z.write("<testsuite>\n<initinfo><name>details</name><jobid>job-1</jobid><submitter>ci</submitter><host>exec01</host>"
        "</initinfo>\n<runtime>10:00:00</runtime><summary><pass>1</pass><skip>0</skip></summary>\n<jobexecution>\n"
        "<testscript><initinfo><taskid>T0</taskid><script><name>s0.py</name><path>/ws</path></script>"
        "<logfile>TaskLog.T0</logfile></initinfo><runtime>0:03:00</runtime>\n"
        '<testcase><initinfo><name>tc0</name><id name="tc0"/><logfile begin="0" size="9">TaskLog.T0</logfile>'
        "<xref><file>s.py</file><line>1</line></xref></initinfo><result>PASSED</result><runtime>0:00:03</runtime>\n"
        "</testcase>\n<summary><pass>1</pass><skip>0</skip></summary></testscript>\n"
        "</jobexecution>\n</testsuite>\n")
for i in range(details_ns):
    z.write("<testsuite/>\n")
z.write("</ResultsDetails>\n")
z.close()

# Quadratic namespaces: each p:testcase, named like a case, looks for "p"
# past every attribute of the suite.
z = Member("namespace.zip", "xunit.xml")
z.write('<?xml version="1.0" encoding="utf-8"?>\n<testsuite name="namespaces" tests="0"')
for i in range(ns):
    z.write(' a%d=""' % i)
z.write(' xmlns:p="urn:bench:p">\n')
for i in range(ns):
    z.write("<p:testcase/>")
z.write("</testsuite>\n")
z.close()

for k, name in enumerate(order):
    os.utime(os.path.join(target, name), (T + 60 * k, T + 60 * k))
