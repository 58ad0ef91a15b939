"""Appends RATE lines a second to FILE for SECONDS seconds, in 10 ms batches.
Each line: "<seq> <wall-clock ms> <padding>", so viewers measure latency.
Usage: python3 writer.py FILE RATE SECONDS"""
import os
import sys
import time

path, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
seq, start = 0, time.monotonic()
while True:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    due = int(elapsed * rate)
    if due > seq:
        now = int(time.time() * 1000)
        os.write(fd, "".join("%d %d step output of the job\n" % (i, now) for i in range(seq, due)).encode())
        seq = due
    time.sleep(0.01)
os.close(fd)
print(seq)
