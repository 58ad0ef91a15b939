"""Writes a pytest-shaped xunit file: one testsuites root, one suite per
module, test cases with captured output, every 10th a failure, every 25th a
skip and every 50th an error.

usage: gen_xunit.py DIR [CASES]   (writes DIR/xunit.xml, default 100000 cases)
"""
import os
import sys
from xml.sax.saxutils import escape, quoteattr

out_dir = sys.argv[1]
cases = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
per_module = 500
os.makedirs(out_dir, exist_ok=True)
with open(os.path.join(out_dir, "xunit.xml"), "w") as f:
    f.write('<?xml version="1.0" encoding="utf-8"?><testsuites>')
    for start in range(0, cases, per_module):
        n = min(per_module, cases - start)
        fails = sum(1 for i in range(start, start + n) if i % 10 == 3)
        skips = sum(1 for i in range(start, start + n) if i % 25 == 7)
        errors = sum(1 for i in range(start, start + n) if i % 50 == 11)
        module = "tests/test_module_%04d.py" % (start // per_module)
        f.write('<testsuite name="pytest" errors="%d" failures="%d" skipped="%d" tests="%d" time="%.3f" '
                'timestamp="2026-05-01T10:00:00.000000" hostname="bench">' % (errors, fails, skips, n, n * 0.01))
        for i in range(start, start + n):
            name = "test_case_%06d[param-%d]" % (i, i % 7)
            f.write('<testcase classname="tests.test_module_%04d" name=%s time="%.3f">'
                    % (start // per_module, quoteattr(name), (i % 100) * 0.001))
            if i % 10 == 3:
                f.write('<failure message=%s>' % quoteattr("assert %d == %d" % (i, i + 1)))
                f.write(escape("def %s():\n>       assert %d == %d\nE       assert %d == %d\n\n%s:%d: AssertionError"
                               % (name, i, i + 1, i, i + 1, module, i % 300)))
                f.write('</failure>')
            elif i % 25 == 7:
                f.write('<skipped type="pytest.skip" message="no device on this bench">%s:%d: no device on this bench'
                        '</skipped>' % (module, i % 300))
            elif i % 50 == 11:
                f.write('<error message=%s>' % quoteattr('failed on setup with "RuntimeError: device %d"' % i))
                f.write(escape("@pytest.fixture\n    def device():\n>       raise RuntimeError('device %d')\n"
                               "E       RuntimeError: device %d" % (i, i)))
                f.write('</error>')
            f.write('<system-out>--------------------------------- Captured Out ---------------------------------\n'
                    'step %d of case %d done\nvalue = %d\n\n</system-out>' % (i % 5, i, i * 31 % 1000))
            f.write('</testcase>')
        f.write('</testsuite>')
    f.write('</testsuites>')
