"""Times the host runtime's own decoder on a benchmark file and does nothing
else: json.load, or yaml.load with the C loader.

usage: python_decode.py json|yaml FILE REPEATS
prints: "python-json SECONDS" or "python-yaml SECONDS", the best of REPEATS
"""
import json
import sys
import time

import yaml


def load_json(path):
    with open(path) as f:
        json.load(f)


def load_yaml(path):
    with open(path) as f:
        yaml.load(f, Loader=yaml.CLoader)


kind, path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
load = load_json if kind == "json" else load_yaml
times = []
for _ in range(repeats):
    start = time.perf_counter()
    load(path)
    times.append(time.perf_counter() - start)
print("python-%s %.3f" % (kind, min(times)))
