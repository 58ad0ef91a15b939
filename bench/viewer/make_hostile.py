#!/usr/bin/env python3
"""make_hostile.py DIR DEPTH BIG_MB MEMBERS: a folder of run archives made to
mislead or overload the viewer, beside the three sample runs (the oldest of
all, so their list pages come last):
  fifo.zip          a FIFO, not a file
  folder.zip/       a folder, holding one file
  deep.zip          one member nested DEPTH folders deep
  bigtext.zip       the nightly run whose suite name is a BIG_MB MiB text
  many.zip          the nightly run and MEMBERS small members besides
  bookkeeping.zip   the nightly run with members named as the server's own
                    files: a fake cache, stamp, flags and health file
  conflict.zip      the nightly run with a file "linkdir" and a member "linkdir/x"
"""
import json
import os
import shutil
import sys
import zipfile

target, depth, big_mb, members = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
samples = "tests/data/archives"
os.makedirs(target, exist_ok=True)
nightly = zipfile.ZipFile(os.path.join(samples, "nightly.zip"))
t = 1_700_000_000


def stamp(path, k):
    os.utime(path, (t + 60 * k, t + 60 * k))


for k, name in enumerate(["logs-only.zip", "smoke.zip", "nightly.zip"]):
    shutil.copyfile(os.path.join(samples, name), os.path.join(target, name))
    stamp(os.path.join(target, name), k)


def with_nightly(name, k, extra, compression=zipfile.ZIP_DEFLATED):
    """The nightly run's members, then `extra(z)` adds its own."""
    path = os.path.join(target, name)
    with zipfile.ZipFile(path, "w", compression) as z:
        for member in nightly.namelist():
            z.writestr(member, nightly.read(member))
        extra(z)
    stamp(path, k)


os.mkfifo(os.path.join(target, "fifo.zip"))
os.makedirs(os.path.join(target, "folder.zip"))
with open(os.path.join(target, "folder.zip", "note.txt"), "w") as f:
    f.write("a folder named like an archive\n")

path = os.path.join(target, "deep.zip")
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ab/" * depth + "x.txt", "at the bottom\n")
stamp(path, 10)

# The big text is written in chunks: the document is never whole in memory here.
document = nightly.read("results.json").decode()
suite = "Nightly regression"
head, tail = document.split(suite, 1)
path = os.path.join(target, "bigtext.zip")
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for member in nightly.namelist():
        if member != "results.json":
            z.writestr(member, nightly.read(member))
    with z.open("results.json", "w", force_zip64=True) as out:
        out.write(head.encode())
        chunk = b"x" * (1 << 20)
        for _ in range(big_mb):
            out.write(chunk)
        out.write(tail.encode())
stamp(path, 11)


def many(z):
    for i in range(members):
        z.writestr("m%06d.txt" % i, "%d\n" % i)


with_nightly("many.zip", 12, many)

fake = json.dumps({"meta": {"job": "fake", "suite_name": "from the zip's fake cache"}, "scripts": [], "summary": {}})


def bookkeeping(z):
    z.writestr("cached_results.json", fake)
    z.writestr(".zipstamp", json.dumps({"path": "/elsewhere/other.zip"}))
    z.writestr(".parsing", "")
    z.writestr(".archives", "")
    z.writestr("zolto_health.json", json.dumps({"health": "from the zip"}))


with_nightly("bookkeeping.zip", 13, bookkeeping)


def conflict(z):
    z.writestr("linkdir", "a file where a folder goes\n")
    z.writestr("linkdir/x", "below the file\n")


with_nightly("conflict.zip", 14, conflict)
