"""Times the host runtime's own decoders on the benchmark files and does
nothing else: json.load, and yaml.load with the C loader.

usage: python_decode.py JSON_FILE YAML_FILE REPEATS
prints: "python-json SECONDS" and "python-yaml SECONDS" (best of REPEATS)
"""
import json
import sys
import time

import yaml


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def load_json():
    with open(sys.argv[1]) as f:
        json.load(f)


def load_yaml():
    with open(sys.argv[2]) as f:
        yaml.load(f, Loader=yaml.CLoader)


repeats = int(sys.argv[3])
print("python-json %.3f" % best(load_json, repeats))
print("python-yaml %.3f" % best(load_yaml, max(1, repeats // 3)))
