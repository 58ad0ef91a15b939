"""Writes a result-details report for the benchmark: SCRIPTS test scripts of
TESTCASES test cases, each with SECTIONS test sections of STEPS steps (the
defaults 200 x 50 x 5 x 10 give about 50 MB), plus a common setup and
cleanup per script.

usage: gen_report.py DIR [SCRIPTS TESTCASES SECTIONS STEPS]
writes DIR/ResultsDetails.xml
"""
import os
import sys

NS = "http://www.veska.com/ResultsDetails"


def main():
    out_dir = sys.argv[1]
    scripts, testcases, sections, steps = (int(a) for a in (sys.argv[2:6] or (200, 50, 5, 10)))
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "ResultsDetails.xml"), "w") as f:
        w = f.write
        w('<?xml version="1.0" encoding="UTF-8"?>\n<ResultsDetails xmlns="%s">\n<testsuite>\n' % NS)
        w("<initinfo><name>bench</name><jobid>job-1234567</jobid><submitter>ci</submitter>"
          "<host>exec01</host></initinfo>\n<runtime>10:00:00</runtime>"
          "<summary><pass>%d</pass><skip>0</skip></summary>\n<jobexecution>\n" % (scripts * testcases))
        offset = 0
        for s in range(scripts):
            log = "TaskLog.T%d" % s
            w("<testscript><initinfo><taskid>T%d</taskid><script><name>s%d.py</name><path>/ws</path></script>"
              "<logfile>%s</logfile></initinfo><runtime>0:03:00</runtime>\n" % (s, s, log))
            w('<commonSetup><result>passed</result><logfile begin="0" size="10">%s</logfile>'
              "<xref><file>s.py</file></xref></commonSetup>\n" % log)
            for t in range(testcases):
                w('<testcase><initinfo><name>tc%d</name><id name="tc%d"/><logfile begin="%d" size="900">%s'
                  "</logfile><xref><file>s.py</file><line>%d</line></xref></initinfo>"
                  "<result>PASSED</result><runtime>0:00:03</runtime>\n" % (t, t, offset, log, t))
                for c in range(sections):
                    w('<section><name>c%d</name><result>passed</result><runtime>0:00:10</runtime><logfile begin="%d" size="90">%s</logfile>'
                      "<xref><file>s.py</file></xref>\n" % (c, offset, log))
                    for p in range(steps):
                        w("<step><id>%d</id><name>p%d</name><result>PASSED</result>"
                          "<logfile>L</logfile><xref/></step>\n" % (p, p))
                        offset += 9
                    w("</section>\n")
                w("</testcase>\n")
            w('<commonCleanup><result>passed</result><logfile>%s</logfile><xref/></commonCleanup>\n'
              "<summary><pass>%d</pass><skip>0</skip></summary></testscript>\n" % (log, testcases))
        w("</jobexecution>\n</testsuite>\n</ResultsDetails>\n")


main()
