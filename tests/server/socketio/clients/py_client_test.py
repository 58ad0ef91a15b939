"""Debian's python3-socketio client against sio-test-server, over WebSocket
only, polling only, and polling with the upgrade.

Usage: /usr/bin/python3 py_client_test.py PATH/TO/sio-test-server
"""
import queue
import re
import subprocess
import sys
import unittest
import warnings

import socketio

SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
MODES = {
    "websocket": ["websocket"],
    "polling": ["polling"],
    "upgrade": ["polling", "websocket"],
}
NSP = "/liveview"


class Client:
    """A client that records every event it gets in a queue per event name."""

    def __init__(self, url, transports, auth=None, nsp=NSP):
        self.sio = socketio.Client(reconnection=False)
        self.events = {}
        for name in ("welcome", "hello_reply", "broadcast", "tick", "disconnect", "connect_error"):
            self.sio.on(name, self._recorder(name), namespace=nsp)
        self.url, self.transports, self.auth, self.nsp = url, transports, auth, nsp

    def _recorder(self, name):
        q = self.events.setdefault(name, queue.Queue())
        return lambda *args: q.put(args[0] if args else None)

    def connect(self, wait_timeout=5):
        self.sio.connect(self.url, namespaces=[self.nsp], transports=self.transports,
                         auth=self.auth, wait_timeout=wait_timeout)
        return self

    def next(self, name, timeout=5):
        return self.events[name].get(timeout=timeout)


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)  # the client library's own sockets
        cls.server = subprocess.Popen([SERVER, "0"], stdout=subprocess.PIPE, text=True)
        port = re.search(r"listening on (\d+)", cls.server.stdout.readline()).group(1)
        cls.url = f"http://127.0.0.1:{port}"

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.poll() is None
        cls.server.terminate()
        cls.server.wait(10)
        assert alive, "the server died"

    def client(self, mode, **kw):
        c = Client(self.url, MODES[mode], **kw)
        self.addCleanup(c.sio.disconnect)
        return c

    def test_connect_welcome_and_ack(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                c = self.client(mode, auth={"token": "abc"}).connect()
                sid = c.sio.get_sid(NSP)
                self.assertEqual(c.next("welcome"), {"sid": sid, "auth": {"token": "abc"}})
                self.assertEqual(c.sio.call("hello", {"n": 1, "s": "é"}, namespace=NSP, timeout=5),
                                 {"n": 1, "s": "é"})
                self.assertEqual(c.next("hello_reply"), {"echo": {"n": 1, "s": "é"}})
                self.assertEqual(c.sio.transport(), MODES[mode][-1])
                c.sio.disconnect()

    def test_broadcast_reaches_two_clients(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                a = self.client(mode).connect()
                b = self.client(mode).connect()
                a.sio.emit("publish", {"x": [1, 2]}, namespace=NSP)
                self.assertEqual(a.next("tick"), {"x": [1, 2]})
                self.assertEqual(b.next("tick"), {"x": [1, 2]})
                a.sio.emit("hello", "hi", namespace=NSP)
                self.assertEqual(b.next("broadcast"), {"from": a.sio.get_sid(NSP), "data": "hi"})
                a.sio.disconnect()
                b.sio.disconnect()

    def test_disconnected_by_server(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                c = self.client(mode).connect()
                c.sio.emit("kick_me", namespace=NSP)
                c.next("disconnect")
                c.sio.sleep(0.2)
                self.assertFalse(c.sio.connected)

    def test_refused(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                unknown = self.client(mode, nsp="/nope")
                # This client waits out wait_timeout after a CONNECT_ERROR.
                with self.assertRaises(socketio.exceptions.ConnectionError):
                    unknown.connect(wait_timeout=1)
                self.assertEqual(unknown.next("connect_error"), {"message": "Invalid namespace"})
                rejected = self.client(mode, auth={"reject": True})
                with self.assertRaises(socketio.exceptions.ConnectionError):
                    rejected.connect(wait_timeout=1)
                self.assertEqual(rejected.next("connect_error"), {"message": "rejected"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
