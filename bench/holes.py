#!/usr/bin/env python3
"""What giving memory back costs when a client leaves the heap full of holes.

The load: one client opens HOLES connections that each send an incomplete
head of HOLE_SIZE bytes, waits for the server to read them, then closes
every other one, leaving the allocator's heap full of free chunks between
held ones. Then, for --duration seconds, two keep-alive clients each send a
complete head of LONG_HEAD bytes (longer than one read, so each one queues
a turn and ends a burst) --rate times a second, while a probe sends
GET /hello on a new connection every --probe-ms and times it from connect
to the last byte of the reply.

Every round runs each server (the build under test, and --baseline when
given) with the holes and without them (the same long heads and probes
on a fresh server), in an order that rotates from round to round. Prints
every run, then the median over rounds of each run's probe p50 and p99,
the server's CPU time over the probing (user and system, in % of one
core) and the long heads answered per second.

Usage: bench/holes.py [--binary build/host/pellowharn] [--baseline PATH]
                      [--rounds 3] [--duration 5]
The server is pinned to CPU 0 and the clients to CPU 1 when taskset is
there. Talks only to 127.0.0.1; every process it starts it ends by its id.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time

HOLES = 8000
HOLE_SIZE = 9000
LONG_HEAD = 40000
GET = b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def read_reply(sock):
    """Reads one reply with a Content-Length body; returns its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


class Server:
    def __init__(self, binary, pin):
        self.port = free_port()
        env = {"ADDR": f"127.0.0.1:{self.port}", "PATH": os.environ.get("PATH", "")}
        argv = (["taskset", "-c", "0"] if pin else []) + [binary]
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdout.readline()  # the banner
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the server did not start listening")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def make_holes(port):
    head = b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Hole: "
    head += b"h" * (HOLE_SIZE - len(head))
    socks = []
    for _ in range(HOLES):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        socks.append(s)
    time.sleep(2)  # the server reads them all
    for s in socks[::2]:
        s.close()
    time.sleep(1)
    return socks[1::2]


def long_heads(port, rate, stop, answered):
    head = b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: "
    head += b"l" * (LONG_HEAD - len(head) - 4) + b"\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    gap = 1.0 / rate
    next_at = time.monotonic()
    while not stop.is_set():
        s.sendall(head)
        if not read_reply(s):
            break
        answered[0] += 1
        next_at += gap
        time.sleep(max(0.0, next_at - time.monotonic()))
    s.close()


def probe(port, interval, stop, latencies):
    next_at = time.monotonic()
    while not stop.is_set():
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(GET)
            read_reply(s)
        latencies.append((time.monotonic() - started) * 1000)
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))


def run(binary, holes, args, pin):
    server = Server(binary, pin)
    try:
        kept = make_holes(server.port) if holes else []
        stop = threading.Event()
        answered = [[0], [0]]
        latencies = []
        threads = [threading.Thread(target=long_heads, args=(server.port, args.rate, stop, a))
                   for a in answered]
        threads.append(threading.Thread(target=probe,
                                        args=(server.port, args.probe_ms / 1000, stop, latencies)))
        ticks = os.sysconf("SC_CLK_TCK")
        cpu_before = cpu_ticks(server.proc.pid)
        started = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(args.duration)
        cpu = cpu_ticks(server.proc.pid) - cpu_before
        elapsed = time.monotonic() - started
        stop.set()
        for t in threads:
            t.join()
        for s in kept:
            s.close()
        latencies.sort()
        return {
            "p50": statistics.median(latencies),
            "p99": latencies[int(len(latencies) * 0.99) - 1],
            "cpu": 100.0 * cpu / ticks / elapsed,
            "heads": (answered[0][0] + answered[1][0]) / elapsed,
        }
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", default="build/host/pellowharn")
    p.add_argument("--baseline", default="")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=float, default=5)
    p.add_argument("--rate", type=float, default=100, help="long heads a second, per client")
    p.add_argument("--probe-ms", type=float, default=10)
    args = p.parse_args()
    pin = shutil.which("taskset") is not None
    if pin:
        os.sched_setaffinity(0, {1})
    servers = [("pellowharn", args.binary)]
    if args.baseline:
        servers.append(("baseline", args.baseline))
    runs = [(name, path, holes) for name, path in servers for holes in (False, True)]
    results = {}
    for r in range(args.rounds):
        for name, path, holes in runs[r % len(runs):] + runs[:r % len(runs)]:
            got = run(path, holes, args, pin)
            key = (name, "holes" if holes else "no holes")
            results.setdefault(key, []).append(got)
            print(f"round {r + 1} {key[0]} {key[1]}: p50 {got['p50']:.2f} ms, "
                  f"p99 {got['p99']:.2f} ms, cpu {got['cpu']:.1f}%, "
                  f"long heads {got['heads']:.0f}/s", flush=True)
    print()
    print("| server | heap | probe p50 (ms) | probe p99 (ms) | server CPU (% of a core) | long heads/s |")
    print("| --- | --- | --- | --- | --- | --- |")
    for (name, heap), rs in results.items():
        med = {k: statistics.median(x[k] for x in rs) for k in rs[0]}
        print(f"| {name} | {heap} | {med['p50']:.2f} | {med['p99']:.2f} | "
              f"{med['cpu']:.1f} | {med['heads']:.0f} |")


if __name__ == "__main__":
    main()
