#!/usr/bin/python3
# Stop time of the live server with many follows: VIEWERS python-socketio
# viewers over WebSocket (a client that does not answer the server's close
# frame) each follow FOLLOWS files, then SIGTERM; prints the seconds from
# the signal to the server's exit, per run, and whether a tail child was
# left. Usage (from the repository root, after building zolto-logviewer and
# zolto-fake-job):
#   /usr/bin/python3 bench/livefeed/stop_time.py [BUILD_DIR] [VIEWERS] [FOLLOWS] [RUNS]
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import socketio

build = sys.argv[1] if len(sys.argv) > 1 else "build"
viewers = int(sys.argv[2]) if len(sys.argv) > 2 else 14
follows = int(sys.argv[3]) if len(sys.argv) > 3 else 16
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def viewer(url, started, clients):
    sio = socketio.Client(reconnection=False)
    seen = threading.Semaphore(0)
    sio.on("liveview", lambda msg: seen.release() if msg.get("cmd") == "tail_start" else None, namespace="/liveview")
    sio.connect(url, namespaces=["/liveview"], transports=["websocket"], wait_timeout=10)
    clients.append(sio)
    for i in range(follows):
        sio.emit("liveview", {"cmd": "readfile", "data": f"file-{i}.log"}, namespace="/liveview")
    for _ in range(follows):
        seen.acquire(timeout=20)
    started.release()


for run in range(runs):
    with tempfile.TemporaryDirectory() as work:
        runinfo = os.path.join(work, "runinfo", "run1")
        os.makedirs(runinfo)
        for i in range(follows):
            with open(os.path.join(runinfo, f"file-{i}.log"), "w") as f:
                f.write("line\n" * 30)
        job = subprocess.Popen([f"{build}/bin/zolto-fake-job", "--runinfo", runinfo, "--subscribers", "0",
                                "--start-delay-ms", "3600000"], stdout=subprocess.DEVNULL)
        time.sleep(0.3)
        port = free_port()
        env = dict(os.environ, HOME=work)
        server = subprocess.Popen([f"{build}/bin/zolto-logviewer", "live", "--runinfo", runinfo, "--port", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        url = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(url + "/results", timeout=1)
                break
            except Exception as e:  # 4xx answers count as up
                if hasattr(e, "code"):
                    break
                time.sleep(0.1)
        started = threading.Semaphore(0)
        clients = []
        threads = [threading.Thread(target=viewer, args=(url, started, clients), daemon=True) for _ in range(viewers)]
        for t in threads:
            t.start()
        for _ in range(viewers):
            started.acquire(timeout=60)
        # Each follow's child starts after its tail start was sent.
        for _ in range(100):
            tails = children(server.pid)
            if len(tails) >= viewers * follows:
                break
            time.sleep(0.05)
        t0 = time.monotonic()
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
        took = time.monotonic() - t0
        left = [p for p in tails if os.path.exists(f"/proc/{p}")]
        print(f"run {run + 1}: {len(tails)} tail children, SIGTERM to exit {took:.2f} s, exit status {server.returncode}, "
              f"children left {len(left)}", flush=True)
        for c in clients:
            try:
                c.disconnect()
            except Exception:
                pass
        job.send_signal(signal.SIGTERM)
        job.wait(timeout=10)
