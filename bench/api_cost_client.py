#!/usr/bin/env python3
"""The client of bench/api_cost_bench.sh: what the control API's routes cost
the service, as its own CPU time (utime + stime of /proc/<pid>/stat) over a
number of requests, each on a connection of its own; then the share of a
core that an open dashboard takes (status every 1.5 s, traffic every 2.5 s,
the connections view every 2 s), and what the service takes idle over the
same time. Prints one line per figure: "<name> <value>" (milliseconds per
request, or percent of a core).

Usage: api_cost_client.py <service pid> <api base> <requests> <dashboard seconds>
"""
import http.client
import os
import sys
import time
import urllib.parse

TICK = os.sysconf("SC_CLK_TCK")

ROUTES = [
    # What any request costs: reading it, routing it and writing the reply.
    ("info", "GET", "/api/system/info", None),
    ("status", "GET", "/api/status", None),
    ("flows", "GET", "/api/flows", None),
    ("traffic", "GET", "/api/traffic/stats", None),
    ("processes", "GET", "/api/processes?node=local-windows", None),
    ("theme", "POST", "/api/system/theme", b'{"theme":"dark"}'),
    ("rule_save", "POST", "/api/rules", b'{"index":0,"rule":{"name":"bench","applications":["bench-app"],"outbound":"direct"}}'),
]

# What the dashboard polls and how often (seconds), with the connections
# view shown.
DASHBOARD = [("/api/status", 1.5), ("/api/traffic/stats", 2.5), ("/api/flows", 2.0)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime 14, stime 15.
    return (int(fields[11]) + int(fields[12])) / TICK


def request(base, method, path, body):
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    reply.read()
    conn.close()
    if reply.status != 200:
        raise SystemExit(f"{method} {path}: status {reply.status}")


def main():
    pid, base, count, dashboard_secs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    for name, method, path, body in ROUTES:
        request(base, method, path, body)  # warm-up: the first walk, the first read of each file
        before = cpu_seconds(pid)
        for _ in range(count):
            request(base, method, path, body)
        print(f"{name} {(cpu_seconds(pid) - before) * 1000 / count:.2f}", flush=True)

    start = time.monotonic()
    before = cpu_seconds(pid)
    due = [start] * len(DASHBOARD)
    while (now := time.monotonic()) - start < dashboard_secs:
        for i, (path, every) in enumerate(DASHBOARD):
            if now >= due[i]:
                request(base, "GET", path, None)
                due[i] += every
        time.sleep(max(0.0, min(due) - time.monotonic()))
    wall = time.monotonic() - start
    print(f"dashboard {(cpu_seconds(pid) - before) * 100 / wall:.2f}", flush=True)

    before = cpu_seconds(pid)
    time.sleep(dashboard_secs)
    print(f"idle {(cpu_seconds(pid) - before) * 100 / dashboard_secs:.2f}", flush=True)


if __name__ == "__main__":
    main()
