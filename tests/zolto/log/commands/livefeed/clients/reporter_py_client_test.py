"""Debian's python3-socketio client against `zolto-logviewer live` without
--keep-alive, fed by the fake job: every section arrives in order, the run
end broadcasts "terminate" {}, and the results list stays refused.

Usage: /usr/bin/python3 reporter_py_client_test.py PATH/TO/zolto-logviewer
"""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import warnings

import socketio

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ZOLTO_LOGVIEWER")
NSP = "/liveview"
REFUSAL = {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}


class ReporterFeedPythonClient(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.root = tempfile.mkdtemp(prefix="reporter-py-")
        self.dir = os.path.join(self.root, "runinfo", "run1")
        self.job = subprocess.Popen([os.path.join(os.path.dirname(BINARY), "zolto-fake-job"), "--runinfo", self.dir,
                                     "--sections", "2", "--interval-ms", "200", "--subscribers", "1",
                                     "--start-delay-ms", "2000"], stdout=subprocess.PIPE, text=True)
        self.job.stdout.readline()
        self.server = subprocess.Popen([BINARY, "live", "--runinfo", self.dir, "--port", "0"],
                                       stdout=subprocess.PIPE, env=dict(os.environ, HOME=self.dir), text=True)
        for line in self.server.stdout:
            m = re.search(r"Live view of .* on (http://127\.0\.0\.1:\d+)/", line)
            if m:
                self.url = m.group(1)
                break
        else:
            raise RuntimeError("the server did not start")

    def tearDown(self):
        for p in (self.server, self.job):
            p.terminate()
            p.wait(timeout=10)
            p.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def results_status(self):
        try:
            with urllib.request.urlopen(self.url + "/results") as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_sections_then_terminate_empty_without_keep_alive(self):
        events = queue.Queue()
        sio = socketio.Client(reconnection=False)
        sio.on("liveview", lambda m: events.put(("liveview", m)), namespace=NSP)
        sio.on("terminate", lambda m: events.put(("terminate", m)), namespace=NSP)
        sio.connect(self.url, namespaces=[NSP], transports=["websocket"], wait_timeout=5)
        try:
            sections = []
            while True:
                name, m = events.get(timeout=15)
                if name == "terminate":
                    self.assertEqual(m, {})
                    break
                if m.get("cmd") == "section":
                    sections.append("%s %s" % (m["data"]["event"], m["data"]["id"]))
            self.assertEqual(sections, ["start_section 1", "stop_section 1", "start_section 2", "stop_section 2",
                                        "stop_testsuite testsuite"])
            status, body = self.results_status()
            self.assertEqual(status, 400)
            self.assertEqual(list(body.items()), list(REFUSAL.items()))
        finally:
            sio.disconnect()


if __name__ == "__main__":
    unittest.main()
