"""python-socketio (aiohttp) with the sio-test-server contract, as a benchmark peer.

Usage: /usr/bin/python3 peer_python.py PORT [PING_INTERVAL_S PING_TIMEOUT_S]
"""
import asyncio
import sys
import time

import socketio
from aiohttp import web

NSP = "/liveview"
port = int(sys.argv[1])
ping = (float(sys.argv[2]), float(sys.argv[3])) if len(sys.argv) == 4 else (25, 20)
sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*",
                           ping_interval=ping[0], ping_timeout=ping[1])
app = web.Application()
sio.attach(app)


async def health(request):
    return web.Response(text="ok")

app.router.add_get("/health", health)


@sio.on("connect", namespace=NSP)
async def connect(sid, environ, auth):
    if isinstance(auth, dict) and auth.get("reject") is True:
        raise socketio.exceptions.ConnectionRefusedError("rejected")
    await sio.emit("welcome", {"sid": sid, "auth": auth}, to=sid, namespace=NSP)


@sio.on("hello", namespace=NSP)
async def hello(sid, data=None):
    await sio.emit("hello_reply", {"echo": data}, to=sid, namespace=NSP)
    await sio.emit("broadcast", {"from": sid, "data": data}, namespace=NSP)
    return data


@sio.on("kick_me", namespace=NSP)
async def kick_me(sid, *args):
    await sio.disconnect(sid, namespace=NSP)


@sio.on("publish", namespace=NSP)
async def publish(sid, data=None):
    await sio.emit("tick", data, namespace=NSP)


@sio.on("bench_burst", namespace=NSP)
async def bench_burst(sid, spec):
    count, pad = int(spec["count"]), "x" * int(spec["size"])
    start = time.perf_counter()
    for i in range(count):
        await sio.emit("tick", {"seq": i, "ts": time.time() * 1000, "pad": pad}, namespace=NSP)
    await sio.emit("bench_done", {"count": count, "server_s": time.perf_counter() - start}, namespace=NSP)


async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", port).start()
    print(f"listening on {port}", flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
