#!/usr/bin/env python3
"""make_big_hostile.py DATA TARGET [--name value ...]: big runs and small zips
that cost a parser much, beside the three sample runs, for
bench/viewer/big_hostile.sh. Each zip is made once in DATA (named by what
it holds, so a second run at the same sizes reuses it) and copied into
TARGET, stamped a minute apart in this order, so that result ids follow it
(the oldest first):
  logs-only.zip, smoke.zip, nightly.zip   the samples
  cases.zip      a pytest-shaped xunit.xml of --cases cases
                 (bench/xunitreader/gen_xunit.py; 100,000: 27 MB)
  million.zip    --million one-line cases (1,000,000: 54 MB, a 2.6 MB zip)
  robot1..3.zip  an output.xml of --robot-msgs <msg> each, shared out among
                 --robot-tests tests of one keyword each (2,000,000: a 350 KB zip)
  details.zip    a ResultsDetails.xml whose root has --details-ns attributes
                 before its xmlns, a testsuite of one script, then as many
                 empty testsuites
  namespace.zip  an xunit suite of --ns attributes, then an xmlns:p, and as
                 many p:testcase children (200,000: 4.7 MB, a 450 KB zip)
  listed.zip     a run in the own JSON results format whose results.json is
                 --listed-mb MB (125: its document's text does not fit
                 --max-parse-memory 1G beside its parsed run, the run does)
  doc01..        --docs copies of a run in the own JSON results format whose
                 results.json is --doc-mb MB (bench/viewer/make_bigdoc.py;
                 45: a 47 MB results.json, an 86 MB document, a 290 KB zip)
  next.zip       one more such run of --next-mb MB
  retry.zip      one more such run of --retry-mb MB (100)
  stop1..        --stops copies of such a run of --stop-mb MB (90: a 94 MB
                 results.json), opened together while the server is stopped
  term1..        --terms copies of such a run of --term-mb MB (100), whose
                 documents and sections are asked while the server is stopped
  copy01..       --copies copies of one pytest-shaped xunit run of
                 --copy-cases cases (200,000: 54 MB)
  big1..         the big runs opened together: a pytest-shaped xunit run
                 of each of --big-xunit's case counts, a result-details
                 report (bench/reportxml/gen_report.py) of each of
                 --big-details' script counts (200: 55 MB, 300: 83 MB), and
                 a robot output.xml of --big-robot-mb MB (97: 94 MB made) in
                 --big-robot-tests tests (bench/robotreader/gen_output.py)
Zip entries carry a fixed time, so DATA's files are the same from run to
run. Writes TARGET's zip names in id order to --order, one a line, as
"name what"; prints one line per zip made (name, member size, zip size).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

ap = argparse.ArgumentParser()
ap.add_argument("data")
ap.add_argument("target")
ap.add_argument("--order", required=True)
for name, default in (("cases", 100000), ("million", 1000000), ("robot-msgs", 2000000), ("robot-tests", 1),
                      ("ns", 200000), ("details-ns", 10000), ("copies", 16), ("copy-cases", 200000),
                      ("big-robot-mb", 97), ("big-robot-tests", 20000), ("docs", 11), ("doc-mb", 45),
                      ("next-mb", 40), ("retry-mb", 100), ("stops", 4), ("stop-mb", 90), ("listed-mb", 125),
                      ("terms", 3), ("term-mb", 100)):
    ap.add_argument("--" + name, type=int, default=default)
ap.add_argument("--big-xunit", default="100000 150000 200000 250000 300000")
ap.add_argument("--big-details", default="200 300")
args = ap.parse_args()
os.makedirs(args.data, exist_ok=True)
os.makedirs(args.target, exist_ok=True)
T = 1_700_000_000
STAMP = 'starttime="20240131 08:00:00.000" endtime="20240131 08:00:01.000"'


class Member:
    """A zip of one deflated member, written through `write` in chunks, so
    nothing is whole in memory; made under a temporary name and renamed at
    close, so an interrupted run leaves no half zip in DATA."""

    def __init__(self, path, member):
        self.path = path
        self.zip = zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9)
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

    def copy(self, path):
        with open(path) as f:
            for chunk in iter(lambda: f.read(1 << 20), ""):
                self.write(chunk)

    def close(self):
        self.flush()
        self.out.close()
        self.zip.close()
        os.replace(self.path + ".part", self.path)
        print("  %-28s %12d bytes unzipped, %10d bytes zipped"
              % (os.path.basename(self.path), self.size, os.path.getsize(self.path)), flush=True)


def generated(script, member, *script_args):
    """A writer of a zip around the file that a generator script writes."""
    def make(z_path):
        with tempfile.TemporaryDirectory(dir=args.data) as tmp:
            subprocess.run([sys.executable, script, tmp] + [str(a) for a in script_args], check=True,
                           stdout=subprocess.DEVNULL)
            z = Member(z_path, member)
            z.copy(os.path.join(tmp, member))
            z.close()
    return make


def bigdoc(doc_mb):
    """A writer of a copy of the nightly sample whose results.json is doc_mb MB."""
    def make(z_path):
        subprocess.run([sys.executable, "bench/viewer/make_bigdoc.py", "tests/data/archives/nightly.zip",
                        z_path + ".part", str(doc_mb), str(T)], check=True)
        with zipfile.ZipFile(z_path + ".part") as z:
            size = z.getinfo("results.json").file_size
        os.replace(z_path + ".part", z_path)
        print("  %-28s %12d bytes unzipped, %10d bytes zipped" % (os.path.basename(z_path), size,
                                                                 os.path.getsize(z_path)), flush=True)
    return make


def xunit(cases):
    return generated("bench/xunitreader/gen_xunit.py", "xunit.xml", cases)


def million(z_path):
    # One-line cases: no output, no outcome child, 52 bytes each.
    z = Member(z_path, "xunit.xml")
    z.write('<?xml version="1.0" encoding="utf-8"?>\n<testsuite name="million" tests="%d">\n' % args.million)
    for i in range(args.million):
        z.write('<testcase classname="m.c%02d" name="t%06d" time="0"/>\n' % (i % 100, i))
    z.write("</testsuite>\n")
    z.close()


def robot(k):
    # Tests of one documented keyword each, the messages shared out among
    # them (a section page reads every message of the file; one keyword's
    # page lists all of its own).
    def make(z_path):
        z = Member(z_path, "output.xml")
        z.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<robot generator="Robot 6.1.1 (Python 3.11.2 on linux)" generated="20240131 08:00:01.000" '
                'rpa="false" schemaversion="4">\n<suite id="s1" name="Messages %d" source="/bench/m.robot">\n' % k)
        tests, msgs = args.robot_tests, args.robot_msgs
        for t in range(1, tests + 1):
            z.write('<test id="s1-t%d" name="Test %d" line="%d">\n<kw name="Chatty" library="resource">\n'
                    '<doc>Logs a lot.</doc>\n' % (t, t, t))
            line = '<msg timestamp="20240131 08:00:00.500" level="INFO">m</msg>\n'
            for _ in range(msgs // tests + (1 if t <= msgs % tests else 0)):
                z.write(line)
            z.write('<status status="PASS" %s/>\n</kw>\n<status status="PASS" %s/>\n</test>\n' % (STAMP, STAMP))
        z.write('<status status="PASS" %s/>\n</suite>\n<statistics>\n<total>\n'
                '<stat pass="%d" fail="0" skip="0">All Tests</stat>\n</total>\n<tag>\n</tag>\n<suite>\n'
                '<stat pass="%d" fail="0" skip="0" id="s1" name="Messages %d">Messages %d</stat>\n</suite>\n'
                '</statistics>\n<errors>\n</errors>\n</robot>\n' % (STAMP, tests, tests, k, k))
        z.close()
    return make


def details(z_path):
    # Each path from the root that finds nothing in the real testsuite goes
    # on through every empty one after it, resolving its default namespace
    # past all the attributes before the xmlns.
    n = args.details_ns
    z = Member(z_path, "ResultsDetails.xml")
    z.write('<?xml version="1.0" encoding="UTF-8"?>\n<ResultsDetails')
    for i in range(n):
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
    for i in range(n):
        z.write("<testsuite/>\n")
    z.write("</ResultsDetails>\n")
    z.close()


def namespace(z_path):
    # Quadratic namespaces: each p:testcase, named like a case, looks for
    # "p" past every attribute of the suite.
    n = args.ns
    z = Member(z_path, "xunit.xml")
    z.write('<?xml version="1.0" encoding="utf-8"?>\n<testsuite name="namespaces" tests="0"')
    for i in range(n):
        z.write(' a%d=""' % i)
    z.write(' xmlns:p="urn:bench:p">\n')
    for i in range(n):
        z.write("<p:testcase/>")
    z.write("</testsuite>\n")
    z.close()


# (name in TARGET, file in DATA, its maker, what it is)
runs = [(name, None, None, "sample") for name in ("logs-only.zip", "smoke.zip", "nightly.zip")]
runs += [("cases.zip", "xunit-%d.zip" % args.cases, xunit(args.cases), "xunit %d cases" % args.cases),
         ("million.zip", "million-%d.zip" % args.million, million, "%d one-line cases" % args.million)]
runs += [("robot%d.zip" % k, "robot%d-%dx%d.zip" % (k, args.robot_msgs, args.robot_tests), robot(k),
          "robot %d messages" % args.robot_msgs) for k in (1, 2, 3)]
runs += [("details.zip", "details-ns-%d.zip" % args.details_ns, details, "details %d attributes" % args.details_ns),
         ("namespace.zip", "namespace-%d.zip" % args.ns, namespace, "namespaces %d" % args.ns)]
# Before the copies and the big runs, so that the list pages stay theirs.
runs.append(("listed.zip", "doc-%dMB.zip" % args.listed_mb, bigdoc(args.listed_mb),
             "results.json %d MB" % args.listed_mb))
runs += [("doc%02d.zip" % k, "doc-%dMB.zip" % args.doc_mb, bigdoc(args.doc_mb), "results.json %d MB" % args.doc_mb)
         for k in range(1, args.docs + 1)]
runs.append(("next.zip", "doc-%dMB.zip" % args.next_mb, bigdoc(args.next_mb), "results.json %d MB" % args.next_mb))
runs.append(("retry.zip", "doc-%dMB.zip" % args.retry_mb, bigdoc(args.retry_mb), "results.json %d MB" % args.retry_mb))
runs += [("stop%d.zip" % k, "doc-%dMB.zip" % args.stop_mb, bigdoc(args.stop_mb), "results.json %d MB" % args.stop_mb)
         for k in range(1, args.stops + 1)]
runs += [("term%d.zip" % k, "doc-%dMB.zip" % args.term_mb, bigdoc(args.term_mb), "results.json %d MB" % args.term_mb)
         for k in range(1, args.terms + 1)]
runs += [("copy%02d.zip" % k, "xunit-%d.zip" % args.copy_cases, xunit(args.copy_cases),
          "xunit %d cases" % args.copy_cases) for k in range(1, args.copies + 1)]
big = [("xunit-%d.zip" % n, xunit(n), "xunit %d cases" % n) for n in map(int, args.big_xunit.split())]
big += [("report-%dscripts.zip" % n, generated("bench/reportxml/gen_report.py", "ResultsDetails.xml", n, 50, 5, 10),
         "details %d scripts" % n) for n in map(int, args.big_details.split())]
big.append(("robot-%dMB-%dtests.zip" % (args.big_robot_mb, args.big_robot_tests),
            generated("bench/robotreader/gen_output.py", "output.xml", args.big_robot_mb, args.big_robot_tests),
            "robot %d tests" % args.big_robot_tests))
runs += [("big%d.zip" % (k + 1), data, make, what) for k, (data, make, what) in enumerate(big)]

with open(args.order, "w") as order:
    for k, (name, data, make, what) in enumerate(runs):
        if data is None:
            source = os.path.join("tests/data/archives", name)
        else:
            source = os.path.join(args.data, data)
            if not os.path.exists(source):
                make(source)
        path = os.path.join(args.target, name)
        shutil.copyfile(source, path)
        os.utime(path, (T + 60 * k, T + 60 * k))
        order.write("%s %s\n" % (name, what))
