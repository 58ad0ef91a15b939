"""Debian's python3-socketio client as the viewer of `zolto-logviewer live`,
over WebSocket and over long-polling.

Usage: /usr/bin/python3 live_py_client_test.py PATH/TO/zolto-logviewer
"""
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

import socketio

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ZOLTO_LOGVIEWER")
NSP = "/liveview"


class Viewer:
    def __init__(self, url, transports):
        self.sio = socketio.Client(reconnection=False)
        self.messages = queue.Queue()
        self.sio.on("liveview", self.messages.put, namespace=NSP)
        self.sio.connect(url, namespaces=[NSP], transports=transports, wait_timeout=5)

    def send(self, cmd, data=None):
        self.sio.emit("liveview", {"cmd": cmd} if data is None else {"cmd": cmd, "data": data}, namespace=NSP)

    def next(self, cmd, timeout=3):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s message" % cmd)
            m = self.messages.get(timeout=left)
            if m.get("cmd") == cmd:
                return m

    def close(self):
        self.sio.disconnect()


class LiveViewPythonClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.root = tempfile.mkdtemp(prefix="livefeed-py-")
        cls.dir = os.path.join(cls.root, "runinfo", "run1")
        os.makedirs(cls.dir)
        with open(os.path.join(cls.dir, "TaskLog.Task-1"), "wb") as f:
            f.write(b"first\nsecond\n")
        # The run's reporter: the fake job next to the server, idle.
        cls.job = subprocess.Popen([os.path.join(os.path.dirname(BINARY), "zolto-fake-job"), "--runinfo", cls.dir,
                                    "--subscribers", "0", "--start-delay-ms", "3600000"],
                                   stdout=subprocess.PIPE, text=True)
        cls.job.stdout.readline()
        env = dict(os.environ, HOME=cls.dir)
        cls.server = subprocess.Popen([BINARY, "live", "--runinfo", cls.dir, "--port", "0"],
                                      stdout=subprocess.PIPE, env=env, text=True)
        for line in cls.server.stdout:
            m = re.search(r"Live view of .* on (http://127\.0\.0\.1:\d+)/", line)
            if m:
                cls.url = m.group(1)
                break
        else:
            raise RuntimeError("the server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()
        cls.job.terminate()
        cls.job.wait(timeout=10)
        cls.job.stdout.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def append(self, name, data):
        with open(os.path.join(self.dir, name), "ab") as f:
            f.write(data)

    def test_follow_and_replies(self):
        for mode in (["websocket"], ["polling"]):
            with self.subTest(mode=mode[0]):
                with open(os.path.join(self.dir, "TaskLog.Task-1"), "wb") as f:
                    f.write(b"first\nsecond\n")
                v = Viewer(self.url, mode)
                try:
                    self.assertEqual(v.next("connect_successfully"), {"cmd": "connect_successfully", "data": "Connected"})
                    v.send("TaskLog")
                    self.assertEqual(v.next("error"), {"cmd": "error", "data": "cmd TaskLog is not supported."})

                    v.send("tasklog")
                    start = v.next("tail_start")
                    self.assertEqual(start["filename"], "TaskLog.Task-1")
                    self.assertEqual(start["data"], {"start_line": 0, "start_bytes": 0, "section_start_bytes": 0})
                    self.assertEqual(v.next("tasklog")["data"], "first\nsecond\n")
                    t0 = time.monotonic()
                    self.append("TaskLog.Task-1", b"appended\n")
                    self.assertEqual(v.next("tasklog", timeout=1)["data"], "appended\n")
                    self.assertLess(time.monotonic() - t0, 1)
                    # Bytes that are not UTF-8 arrive replaced, in a valid text frame.
                    self.append("TaskLog.Task-1", b"bad \xff byte\n")
                    self.assertEqual(v.next("tasklog")["data"], "bad \ufffd byte\n")
                    v.send("stop_tailing", {"event_name": "tasklog", "name": "TaskLog.Task-1"})

                    v.send("section_log", {"id": 3, "log_file": "TaskLog.Task-1", "result": "passed",
                                           "stop_time": "t", "limit": 1})
                    self.assertEqual(v.next("section_log"), {"cmd": "section_log", "section_id": "3",
                                                             "status": "passed", "data": "first\n",
                                                             "offset": 0, "limit": 1})
                    v.send("readfile", "../../outside")
                    reply = v.next("error")
                    self.assertEqual(reply["received_cmd"], "readfile")
                    self.assertTrue(reply["data"].startswith("Encounter exception while handling cmd readfile. "))
                finally:
                    v.close()


if __name__ == "__main__":
    unittest.main()
