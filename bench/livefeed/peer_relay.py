"""The peer: a short python-socketio + aiohttp relay doing what the live
view's "tasklog" does: one `tail -f` per viewer, one emit per chunk of about
1024 characters plus the crossing line, 0.25 s between chunks.
Usage: /usr/bin/python3 peer_relay.py PORT RUNINFO_DIR"""
import asyncio
import os
import sys

import socketio
from aiohttp import web

port, runinfo = int(sys.argv[1]), sys.argv[2]
sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*")
app = web.Application()
sio.attach(app)
tasks = {}


async def follow(sid, name):
    path = os.path.join(runinfo, name)
    proc = await asyncio.create_subprocess_exec("tail", "-c", "+1", "-f", path, stdout=asyncio.subprocess.PIPE)
    await sio.emit("liveview", {"cmd": "tail_start", "data": {}, "filename": name}, to=sid, namespace="/liveview")
    try:
        while True:
            lines, size = [], 0
            line = await proc.stdout.readline()
            lines.append(line)
            size += len(line)
            while size <= 1024:
                try:
                    line = await asyncio.wait_for(proc.stdout.readline(), 0.001)
                except asyncio.TimeoutError:
                    break
                if not line:
                    break
                lines.append(line)
                size += len(line)
            await sio.emit("liveview", {"cmd": "tasklog", "data": b"".join(lines).decode(errors="replace"),
                                        "task_name": name}, to=sid, namespace="/liveview")
            await asyncio.sleep(0.25)
    finally:
        proc.kill()
        await proc.wait()


@sio.on("liveview", namespace="/liveview")
async def liveview(sid, message):
    if message.get("cmd") == "tasklog":
        tasks.setdefault(sid, []).append(asyncio.ensure_future(follow(sid, message.get("data", "TaskLog.Task-1"))))


@sio.on("disconnect", namespace="/liveview")
def disconnect(sid):
    for t in tasks.pop(sid, []):
        t.cancel()


web.run_app(app, host="127.0.0.1", port=port, print=None)
