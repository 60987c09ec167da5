#!/usr/bin/env python3
"""Sends an exact number of GET /hello requests of one load to a server on
loopback, then exits: the client of bench/instructions.sh and
bench/threads.sh, which divide what the server spent by that number.

Usage: fixed_load.py PORT LOAD COUNT [--connections N] [--warmup W]
                    [--before CMD] [--after CMD] [--timeout S]
  LOAD  keepalive  one request at a time on each kept connection
        pipelined  16 requests per write, the next write once all 16 replies
                   are in
        close      one request per connection (Connection: close), read to
                   the server's close, then a new connection
  COUNT requests in all (a multiple of 16 for pipelined), spread over N
        connections at once (64 by default)

First W requests of the same load warm the server up, on the same
connections; then CMD of --before runs (a shell command: zeroing the
server's counters, reading its CPU time), then the COUNT requests, then CMD
of --after, before the kept connections close.

Every reply is checked to be whole: as long as the first reply of its kind,
fetched before the warm-up, and starting with a 200 status line; the Date
value may change between replies but not its length. Exits 1 on a short,
long or refused reply, a command that fails, or when the timeout (120 s by
default) passes.
"""

import argparse
import selectors
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
PIPELINE = 16
KEEP = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CLOSE = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
STATUS = b"HTTP/1.1 200 "


def fail(message):
    sys.exit(f"fixed_load: {message}")


def reply_length(port, request, deadline):
    """The length of one whole reply to request, read by its Content-Length."""
    with socket.create_connection((HOST, port), timeout=max(1.0, deadline - time.monotonic())) as s:
        s.sendall(request)
        buf = b""
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                length = None
                for line in buf[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length is None:
                    fail("the reply has no Content-Length")
                if len(buf) >= end + 4 + length:
                    return end + 4 + length
            chunk = s.recv(65536)
            if not chunk:
                fail("the server closed before a whole reply")
            buf += chunk


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.out = b""
        self.got = 0
        self.first = b""  # the first bytes of the replies, to check the status


class Load:
    """Connections that send one kind of write and check its replies."""

    def __init__(self, port, load, connections, deadline):
        self.port, self.load, self.connections, self.deadline = port, load, connections, deadline
        if load == "pipelined":
            self.per_write, self.request = PIPELINE, KEEP * PIPELINE
            self.expect = reply_length(port, KEEP, deadline) * PIPELINE
        elif load == "keepalive":
            self.per_write, self.request = 1, KEEP
            self.expect = reply_length(port, KEEP, deadline)
        elif load == "close":
            self.per_write, self.request = 1, CLOSE
            self.expect = reply_length(port, CLOSE, deadline)
        else:
            fail(f"unknown load {load}")
        self.sel = selectors.DefaultSelector()
        self.idle = []  # kept connections between phases

    def writes(self, count):
        if count % self.per_write:
            fail(f"the count must be a multiple of {self.per_write}")
        return count // self.per_write

    def send(self, conn):
        conn.out, conn.got, conn.first = self.request, 0, b""
        self.sel.register(conn.sock, selectors.EVENT_WRITE, conn)

    def connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect_ex((HOST, self.port))
        return Connection(sock)

    def phase(self, count):
        """Sends count requests and waits for every reply; kept connections
        stay open, idle, for the next phase."""
        writes = self.writes(count)
        started = done = 0

        def start(conn):
            nonlocal started
            started += 1
            self.send(conn)

        for _ in range(min(self.connections, writes)):
            start(self.idle.pop() if self.idle else self.connect())
        while done < writes:
            left = self.deadline - time.monotonic()
            if left <= 0:
                fail(f"timed out after {done} of {writes} writes answered")
            for key, events in self.sel.select(min(left, 1.0)):
                conn = key.data
                if events & selectors.EVENT_WRITE:
                    try:
                        n = conn.sock.send(conn.out)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        fail(f"send: {e}")
                    conn.out = conn.out[n:]
                    if not conn.out:
                        self.sel.modify(conn.sock, selectors.EVENT_READ, conn)
                    continue
                try:
                    chunk = conn.sock.recv(262144)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError as e:
                    fail(f"recv: {e}")
                if len(conn.first) < len(STATUS):
                    conn.first += chunk[: len(STATUS) - len(conn.first)]
                conn.got += len(chunk)
                if conn.got > self.expect:
                    fail(f"{conn.got} bytes of reply where {self.expect} were expected")
                whole = conn.got == self.expect
                if self.load == "close" and chunk:
                    continue  # whole once the server closes
                if not whole:
                    if not chunk:
                        fail(f"closed after {conn.got} of {self.expect} bytes")
                    continue
                if not conn.first.startswith(STATUS):
                    fail(f"unexpected reply: {conn.first!r}")
                done += 1
                self.sel.unregister(conn.sock)
                if self.load == "close":
                    conn.sock.close()
                    conn = self.connect() if started < writes else None
                if conn is None:
                    continue
                if started < writes:
                    start(conn)
                else:
                    self.idle.append(conn)

    def close(self):
        for conn in self.idle:
            conn.sock.close()
        self.sel.close()


def run(port, load, count, connections, warmup, before, after, timeout):
    deadline = time.monotonic() + timeout
    work = Load(port, load, connections, deadline)
    if warmup:
        work.phase(warmup)
    if before:
        subprocess.run(before, shell=True, check=True, stdout=subprocess.DEVNULL)
    work.phase(count)
    # Before the kept connections close, which is not the requests' work.
    if after:
        subprocess.run(after, shell=True, check=True, stdout=subprocess.DEVNULL)
    work.close()


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    args.add_argument("port", type=int)
    args.add_argument("load", choices=["keepalive", "pipelined", "close"])
    args.add_argument("count", type=int)
    args.add_argument("--connections", type=int, default=64)
    args.add_argument("--warmup", type=int, default=0)
    args.add_argument("--before", help="shell command run after the warm-up")
    args.add_argument("--after", help="shell command run once the last reply is in")
    args.add_argument("--timeout", type=float, default=120.0)
    a = args.parse_args()
    run(a.port, a.load, a.count, a.connections, a.warmup, a.before, a.after, a.timeout)


if __name__ == "__main__":
    main()
