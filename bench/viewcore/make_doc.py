"""Writes a results.json of about MEGABYTES MB: the sample archive's
document with its first task repeated (as bench/viewer/big_runs.sh does).

usage: make_doc.py SAMPLE_ZIP OUT_DIR MEGABYTES
"""
import json
import os
import sys
import zipfile

sample_zip, out_dir, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = json.loads(zipfile.ZipFile(sample_zip).read("results.json"))
tasks = doc["report"]["tasks"]
doc["report"]["tasks"] = [tasks[0]] * max(1, megabytes * 1024 * 1024 // len(json.dumps(tasks[0])))
os.makedirs(out_dir, exist_ok=True)
with open(os.path.join(out_dir, "results.json"), "w") as f:
    json.dump(doc, f)
