"""Writes a large results.json and its YAML twin (plain YAML timestamps)
into two directories, for the results-reader benchmark.

usage: gen_results.py JSON_DIR YAML_DIR [MEGABYTES]
"""
import json
import os
import random
import sys

rnd = random.Random(7)


def ts(sec):
    h, rem = divmod(sec, 3600)
    m, s = divmod(rem, 60)
    return "2024-05-01 %02d:%02d:%02d.%06d" % (h % 24, m, s, rnd.randrange(1000000))


def result(i):
    if i % 7 == 0:
        return {"value": "failed", "reason": "assertion at line %d" % i, "data": {"expected": i, "got": i + 1}}
    return {"value": "passed"}


def processor(kind, name, t, log, off):
    return {"type": kind, "name": name, "starttime": ts(t), "stoptime": ts(t + 1), "runtime": 1.0,
            "result": result(t), "returned": {"status": 0, "lines": [t, t + 1]},
            "logs": {"file": log, "begin": off, "size": 300}}


def section(kind, name, t, log, off, depth):
    s = {"type": kind, "name": name, "id": name, "starttime": ts(t), "stoptime": ts(t + 30),
         "runtime": 30.5, "result": result(t), "description": "Checks %s on every device of the testbed" % name,
         "logs": {"file": log, "begin": off, "size": 4096},
         "xref": {"file": "/work/scripts/suite/%s.py" % name.split("_")[0], "line": t % 500 + 1,
                  "source_hash": "%08x" % rnd.getrandbits(32)},
         "details": ["step %d ok" % k for k in range(3)], "extra": {"ticket": "NET-%d" % t},
         "processors": {"pre": [processor("Pre", "pre_%d" % k, t + k, log, off + 100 * k) for k in range(2)],
                        "post": [processor("Post", "post_0", t + 29, log, off + 4000)]}}
    if depth:
        s["sections"] = [section("TestSection", "%s_step%d" % (name, k), t + k, log, off + 500 * k, depth - 1)
                         for k in range(3)]
    return s


def task(n):
    log = "TaskLog.Task-%d" % n
    t = n * 100
    return {"id": "Task-%d" % n, "name": "suite_%d" % n, "type": "Task",
            "testscript": "/work/scripts/suite/suite_%d.py" % n, "testscript_hash": "%08x" % n,
            "starttime": ts(t), "stoptime": ts(t + 99), "runtime": 99.0, "logfile": log, "result": result(n),
            "params": {"rounds": 2, "devices": ["R1", "R2"]},
            "summary": {"passed": 5, "failed": 1, "skipped": 0, "success_rate": 83.3},
            "plugins": {"pre": [{"name": "HealthCheck", "type": "PreTaskPlugin", "starttime": ts(t),
                                 "stoptime": ts(t + 1), "runtime": 1.0, "result": {"value": "passed"}}]},
            "processors": {"pre": [processor("Pre", "snapshot", t, log, 0)]},
            "sections": [section("TestCase", "tc%d_%d" % (n, k), t + k, log, 10000 * k, 2) for k in range(4)]}


def report(megabytes):
    r = {"name": "bench", "suite_name": "Benchmark suite", "id": "bench-12345678", "submitter": "bench",
         "user": "bench", "runtime": 1234.5, "starttime": ts(0), "stoptime": ts(5000),
         "zoltopath": "/opt/zolto", "host": "testhost",
         "extra": {"testbed": "tb1", "component": "routing", "branch": "main"},
         "result": {"value": "passed"}, "jobfile": "jobs/bench.py", "totaltasks": 0,
         "summary": {"passed": 1, "failed": 0}, "plugins": {"pre": [], "post": []}, "tasks": []}
    # Size one task as it is written (indented at its depth), then add as
    # many as the target needs.
    per_task = len(json.dumps({"report": {"tasks": [task(1)]}}, indent=1))
    count = max(1, megabytes * 1000000 // per_task)
    r["tasks"] = [task(n) for n in range(1, count + 1)]
    r["totaltasks"] = count
    return {"report": r}


TIMESTAMP_KEYS = {"starttime", "stoptime"}


def emit_yaml(value, out, indent, key=None):
    """Block-style YAML; text as JSON-quoted scalars, times as plain
    timestamps, as the framework writes them."""
    pad = " " * indent
    if isinstance(value, dict):
        if not value:
            out.append(" {}\n")
            return
        out.append("\n")
        for k, v in value.items():
            out.append("%s%s:" % (pad, k))
            emit_yaml(v, out, indent + 2, k)
    elif isinstance(value, list):
        if not value:
            out.append(" []\n")
            return
        out.append("\n")
        for v in value:
            if isinstance(v, dict) and v:
                first = True
                for k, item in v.items():
                    out.append("%s%s%s:" % (pad, "- " if first else "  ", k))
                    emit_yaml(item, out, indent + 4, k)
                    first = False
            else:
                out.append("%s-" % pad)
                emit_yaml(v, out, indent + 2)
    elif key in TIMESTAMP_KEYS and isinstance(value, str):
        out.append(" %s\n" % value)
    else:
        out.append(" %s\n" % json.dumps(value))


def main():
    json_dir, yaml_dir = sys.argv[1], sys.argv[2]
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    doc = report(megabytes)
    os.makedirs(json_dir, exist_ok=True)
    os.makedirs(yaml_dir, exist_ok=True)
    with open(os.path.join(json_dir, "results.json"), "w") as f:
        json.dump(doc, f, indent=1)
    out = []
    emit_yaml(doc, out, 0)
    with open(os.path.join(yaml_dir, "results.yaml"), "w") as f:
        f.write("".join(out).lstrip("\n"))


main()
