#!/usr/bin/env python3
"""make_bigdoc.py SAMPLE ZIP DOC_MB MTIME: a copy of the zip SAMPLE as ZIP
whose results document is DOC_MB (the sample's tasks repeated), with the
modification time MTIME."""
import json
import os
import sys
import zipfile

sample_path, target, doc_mb, mtime = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sample = zipfile.ZipFile(sample_path)
doc = json.loads(sample.read("results.json"))
tasks = doc["report"]["tasks"]
doc["report"]["tasks"] = [tasks[0]] * max(1, doc_mb * 1024 * 1024 // len(json.dumps(tasks[0])))
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for name in sample.namelist():
        if name != "results.json":
            z.writestr(name, sample.read(name))
    z.writestr("results.json", json.dumps(doc))
os.utime(target, (mtime, mtime))
