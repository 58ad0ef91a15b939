"""Writes a large Robot Framework result file (the output.xml form of
Robot Framework 5 and 6) for the robot reader's benchmark: a directory run
of SUITES file suites under one top suite, TESTS tests in all, each test
with documented keywords (one nested keyword each), an undocumented one and
messages, padded with message text to about MEGABYTES.

usage: gen_output.py DIR MEGABYTES [TESTS] [SUITES]
"""
import os
import sys

out_dir, megabytes = sys.argv[1], float(sys.argv[2])
tests = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
suites = int(sys.argv[4]) if len(sys.argv) > 4 else 40
os.makedirs(out_dir, exist_ok=True)

T0 = "20240131 08:00:00.000"
T1 = "20240131 08:00:01.250"


def status(word="PASS", text=""):
    return '<status status="%s" starttime="%s" endtime="%s">%s</status>\n' % (word, T0, T1, text) if text else \
        '<status status="%s" starttime="%s" endtime="%s"/>\n' % (word, T0, T1)


def msg(text, level="INFO"):
    return '<msg timestamp="%s" level="%s">%s</msg>\n' % (T0, level, text)


def test_xml(sid, n, pad):
    word = "FAIL" if n % 10 == 3 else "SKIP" if n % 10 == 7 else "PASS"
    parts = ['<test id="%s-t%d" name="Test %d" line="%d">\n' % (sid, n, n, n)]
    for k in range(4):
        parts.append('<kw name="Step %d" library="resource">\n<arg>value %d</arg>\n'
                     '<doc>Does step %d of the test.</doc>\n' % (k, k, k))
        parts.append(msg("Step %d starts: %s" % (k, pad)))
        parts.append('<kw name="Log" library="BuiltIn">\n<arg>inner</arg>\n'
                     '<doc>Logs the given message with the given level.</doc>\n')
        parts.append(msg("inner %s" % pad))
        parts.append(status())
        parts.append('</kw>\n')
        parts.append(msg("Step %d done: %s" % (k, pad), "DEBUG"))
        parts.append(status())
        parts.append('</kw>\n')
    parts.append('<kw name="Undocumented" library="resource">\n')
    parts.append(msg("no doc here %s" % pad))
    parts.append(status(word))
    parts.append('</kw>\n')
    parts.append('<doc>Test %d of the benchmark.</doc>\n<tag>bench</tag>\n' % n)
    parts.append(status(word, "reason" if word != "PASS" else ""))
    parts.append('</test>\n')
    return "".join(parts)


# Pad each message so the whole file comes out near the target size.
probe = len(test_xml("s1-s1", 1, "").encode())
per_test = megabytes * 1e6 / tests
pad = "x" * max(0, int((per_test - probe) / 14))

counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
per_suite = []
path = os.path.join(out_dir, "output.xml")
with open(path, "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<robot generator="Robot 6.1.1 (Python 3.11.2 on linux)" generated="%s" rpa="false" '
            'schemaversion="4">\n<suite id="s1" name="Bench" source="/bench">\n' % T1)
    n = 0
    for s in range(1, suites + 1):
        sid = "s1-s%d" % s
        f.write('<suite id="%s" name="Suite %d" source="/bench/suite_%d.robot">\n' % (sid, s, s))
        c = {"PASS": 0, "FAIL": 0, "SKIP": 0}
        for _ in range(tests // suites + (1 if s <= tests % suites else 0)):
            n += 1
            word = "FAIL" if n % 10 == 3 else "SKIP" if n % 10 == 7 else "PASS"
            c[word] += 1
            f.write(test_xml(sid, n, pad))
        f.write(status("FAIL" if c["FAIL"] else "PASS"))
        f.write('</suite>\n')
        per_suite.append((sid, s, c))
        for k in counts:
            counts[k] += c[k]
    f.write(status("FAIL"))
    f.write('</suite>\n<statistics>\n<total>\n<stat pass="%d" fail="%d" skip="%d">All Tests</stat>\n</total>\n'
            '<tag>\n</tag>\n<suite>\n' % (counts["PASS"], counts["FAIL"], counts["SKIP"]))
    f.write('<stat pass="%d" fail="%d" skip="%d" id="s1" name="Bench">Bench</stat>\n'
            % (counts["PASS"], counts["FAIL"], counts["SKIP"]))
    for sid, s, c in per_suite:
        f.write('<stat pass="%d" fail="%d" skip="%d" id="%s" name="Suite %d">Bench.Suite %d</stat>\n'
                % (c["PASS"], c["FAIL"], c["SKIP"], sid, s, s))
    f.write('</suite>\n</statistics>\n<errors>\n</errors>\n</robot>\n')
