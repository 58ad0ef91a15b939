#!/usr/bin/env python3
"""Writes the sample runs under tests/data/runs/ (results documents and task
logs in the task-log line format) and zips each into tests/data/archives/.

Run from anywhere: python3 tests/data/make_samples.py. The output is
deterministic (fixed member times), so the committed zips only change when
this script does.
"""
import json
import os
import shutil
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "zolto", "log", "commands", "parser", "resultsreader", "fixtures")
RUNS = os.path.join(HERE, "runs")
ARCHIVES = os.path.join(HERE, "archives")
STAMP = (2024, 5, 1, 12, 0, 0)


class TaskLog:
    """Task-log lines: "seq: host: time: %APP-SEV-MSG: %[tags]: text"."""

    def __init__(self, host="testhost", minute=0):
        self.seq = 0
        self.host = host
        self.minute = minute
        self.second = 0
        self.lines = []

    def rec(self, text, sev="6-INFO", app="SCRIPT"):
        self.seq += 1
        self.second += 1
        if self.second == 60:
            self.second, self.minute = 0, self.minute + 1
        stamp = "2024-05-01T10:%02d:%02d" % (self.minute, self.second)
        self.lines.append("%d: %s: %s: %%%s-%s: %%[pid=4242][pname=MainProcess]: %s\n"
                          % (self.seq, self.host, stamp, app, sev, text))

    def raw(self, text):
        self.lines.append(text + "\n")

    def size(self):
        return sum(len(l.encode()) for l in self.lines)

    def pad_to(self, size, text="Waiting for the testbed"):
        while self.size() < size:
            self.rec(text)

    def write(self, path):
        with open(path, "w", newline="\n") as f:
            f.writelines(self.lines)


def device_command(log, device, command, output):
    log.rec("+++ %s: executing command '%s' +++" % (device, command))
    for line in output:
        log.raw(line)


def task1_log():
    log = TaskLog(minute=0)
    log.rec("Starting task Task-1: routing_checks")
    log.rec("Testbed tb1 loaded, 2 devices")
    log.pad_to(200)
    # common_setup: bytes 200..2000
    log.rec("Starting section common_setup")
    log.rec("Connecting to R1")
    device_command(log, "R1", "show version", [
        "Router software, Version 24.1",
        "R1 uptime is 3 days, 4 hours",
        "System image file is \"bootflash:img-24.1.bin\""])
    log.rec("Connecting to R2")
    device_command(log, "R2", "show ip interface brief", [
        "Interface   IP-Address   OK? Method Status  Protocol",
        "Gi0/0       10.0.0.2     YES manual up      up",
        "Gi0/1       10.0.1.2     YES manual up      up"])
    log.rec("+++ R1: config +++")
    log.raw("hostname R1")
    log.raw("router ospf 1")
    log.rec("+++ R2: ping +++")
    log.raw("Target IP address: 10.0.0.1")
    log.raw("Success rate is 100 percent (5/5)")
    log.rec("Section common_setup passed")
    log.pad_to(2000, "Collecting setup state")
    # tc_ospf: 2000..end
    log.rec("Starting section tc_ospf")
    device_command(log, "R1", "show ip ospf neighbor", [
        "Neighbor ID  Pri State    Dead Time  Address   Interface",
        "2.2.2.2        1 FULL/DR  00:00:38   10.0.0.2  Gi0/0"])
    log.rec("OSPF adjacency is FULL")
    log.pad_to(3100, "Checking OSPF routes")
    log.rec("Section tc_ospf passed")
    return log


def task2_log():
    log = TaskLog(minute=6)
    log.rec("Starting task Task-2: bgp_checks")
    log.rec("Starting section tc_bgp")
    device_command(log, "R2", "show bgp summary", [
        "Neighbor   V  AS  MsgRcvd MsgSent  Up/Down  State/PfxRcd",
        "10.0.0.1   4  65001    12      11  00:05:12 Idle"])
    log.rec("BGP session to 10.0.0.1 is Idle", sev="3-ERROR")
    log.rec("Section tc_bgp failed", sev="3-ERROR")
    return log


def plugin_log(name):
    log = TaskLog(minute=0)
    log.rec("Plugin %s starting" % name, app="PLUGIN")
    log.rec("Loading image img-24.1.bin on R1 and R2", app="PLUGIN")
    log.pad_to(600, "Image copy in progress")
    log.rec("Plugin %s done" % name, app="PLUGIN")
    return log


def write_run(name, files):
    d = os.path.join(RUNS, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for fname, writer in files.items():
        writer(os.path.join(d, fname))
    return d


def zip_run(run_dir, name):
    os.makedirs(ARCHIVES, exist_ok=True)
    target = os.path.join(ARCHIVES, name + ".zip")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for fname in sorted(os.listdir(run_dir)):
            info = zipfile.ZipInfo(fname, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(run_dir, fname), "rb") as f:
                z.writestr(info, f.read())


def copy(src):
    return lambda dst: shutil.copyfile(os.path.join(FIXTURES, src), dst)


def logs():
    return {
        "TaskLog.Task-1": task1_log().write,
        "TaskLog.Task-2": task2_log().write,
        "Provision.log": plugin_log("Provision").write,
        "Archive.log": plugin_log("Archive").write,
    }


def smoke_yaml(dst):
    with open(os.path.join(FIXTURES, "results.yaml")) as f:
        text = f.read()
    with open(dst, "w") as f:
        f.write(text.replace("nightly", "smoke"))


def main():
    nightly = write_run("nightly", {"results.json": copy("results.json"), **logs()})
    smoke = write_run("smoke", {"results.yaml": smoke_yaml, **logs()})
    logs_only = write_run("logs-only", {"TaskLog.Task-1": task1_log().write})
    zip_run(logs_only, "logs-only")
    zip_run(smoke, "smoke")
    zip_run(nightly, "nightly")


if __name__ == "__main__":
    main()
