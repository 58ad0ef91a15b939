"""The host runtime's reference for the report parse: xml.etree.ElementTree
parses the file, then a walk of the same paths builds the same records
(job record, summaries, one record per section, one per step).

usage: python_walk.py FILE REPEATS
prints: "python SECONDS PEAK_MB", the best time of REPEATS and the peak
resident memory
"""
import resource
import sys
import time
import uuid
import xml.etree.ElementTree as ET

NS = {"x": "http://www.veska.com/ResultsDetails"}
BRACE = "{%s}" % NS["x"]


def text(e, path, default=""):
    found = e.findall(path, NS)
    if not found or not found[0].text:
        return default
    return found[0].text


def runtime(t):
    parts = t.split(":")
    if len(parts) != 3:
        return t
    return int(parts[0]) * 3600 + int(parts[1]) * 60 + float(parts[2])


def summary(e):
    out, total = {}, 0
    for c in e.findall("./x:summary", NS)[0]:
        name = c.tag.replace(BRACE, "")
        if name == "success_rate":
            out[name] = float(c.text)
        elif name != "total":
            out[name] = int(c.text)
            total += int(c.text)
    out["total_tasks"] = total
    out["applicable_tasks"] = total - out["skip"]
    return out


def log_and_source(e, rec):
    rec["log_file"] = text(e, "./x:logfile")
    lf = e.findall("./x:logfile", NS)[0]
    rec["log_start"] = lf.get("begin", 0)
    rec["log_size"] = lf.get("size", -1)
    xr = e.findall("./x:xref", NS)[0]
    rec["source_file"] = text(xr, "./x:file")
    rec["source_line"] = text(xr, "./x:line", 0)


def steps(e):
    out = []
    for s in e:
        if s.tag.replace(BRACE, "") != "step":
            continue
        rec = {"step_id": text(s, "./x:id"), "step_name": text(s, "./x:name"),
               "start_time": text(s, "./x:starttime"), "stop_time": text(s, "./x:stoptime"),
               "run_time": runtime(text(s, "./x:runtime")), "result": text(s, "./x:result").lower()}
        try:
            log_and_source(s, rec)
            rec["id"] = str(uuid.uuid4())
        except IndexError:
            pass
        out.append(rec)
        out.extend(steps(s))
    return out


def section(e, info, kind, counter):
    counter[0] += 1
    rec = {"result": text(e, "./x:result").lower(), "start_time": text(e, "./x:starttime"),
           "stop_time": text(e, "./x:stoptime"), "run_time": runtime(text(e, "./x:runtime")),
           "sequence_number": counter[0], "id": str(counter[0]),
           "section_name": text(info, "./x:name") or info.tag.replace(BRACE, ""),
           "section_type": kind, "description": text(info, "./x:description")}
    ids = info.findall("./x:id", NS)
    rec["section_id"] = ids[0].get("name", rec["section_name"]) if ids else rec["section_name"]
    log_and_source(info, rec)
    rec["steps"] = steps(info) or ""
    return rec


def walk(root):
    doc = {"meta": {"suite_name": text(root, "./x:testsuite/x:initinfo/x:name"),
                    "run_time": runtime(text(root, "./x:testsuite/x:runtime"))},
           "summary": summary(root.findall("./x:testsuite", NS)[0]), "scripts": []}
    counter = [0]
    for script in root.findall("./x:testsuite/x:jobexecution/x:testscript", NS):
        counter[0] += 1
        secs = [{"section_name": text(script, "./x:initinfo/x:script/x:name"),
                 "run_time": runtime(text(script, "./x:runtime")), "id": str(counter[0])}]
        for common in ("commonSetup", "commonCleanup"):
            for c in script.findall("./x:" + common, NS)[:1]:
                secs.append(section(c, c, common, counter))
                for sub in c.findall("./x:subSection", NS):
                    secs.append(section(sub, sub, "subsection", counter))
        for tc in script.findall("./x:testcase", NS):
            secs.append(section(tc, tc.findall("./x:initinfo", NS)[0], "testcase", counter))
            for child in tc:
                if child.tag.replace(BRACE, "") != "subtest" and child.findall("./x:result", NS):
                    secs.append(section(child, child, "testsection", counter))
        doc["scripts"].append({"meta": {"task_id": text(script, "./x:initinfo/x:taskid")},
                               "sections": secs, "summary": summary(script)})
    return doc


path, repeats = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(repeats):
    start = time.perf_counter()
    doc = walk(ET.parse(path).getroot())
    times.append(time.perf_counter() - start)
    del doc
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print("python %.3f %.0f" % (min(times), peak))
