#!/usr/bin/env python3
"""make_archives.py SAMPLE DIR N: N copies of the zip SAMPLE under DIR, in
nested folders of 100, with distinct modification times one minute apart."""
import os
import shutil
import sys

sample, target, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = 1_700_000_000
for i in range(n):
    folder = os.path.join(target, "team%02d" % (i % 20), "week%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "run%05d.zip" % i)
    shutil.copyfile(sample, path)
    os.utime(path, (base + 60 * i, base + 60 * i))
