#!/usr/bin/env python3
"""Soaks one pellowharn server under a small client-memory budget.

Starts the server itself (ADDR=127.0.0.1:0, port found from its listening
socket), makes its budget small, and runs a mix of clients against it for
DURATION seconds, all at once and all the time:

  keepalive   one request at a time on long connections
  pipeline    batches of requests in one write, replies read in order
  per-request a new connection per request (Connection: close, HTTP/1.0)
  slow-head   heads sent in pieces, with pauses
  reset       a partial head, then a reset (SO_LINGER 0)
  never-read  many pipelined requests (some behind a long redirect), never
              read, held a while, then closed
  filler      incomplete heads of about 1 MB, topped up, held, and replaced
              when closed, enough of them to fill the budget

Every reply a client reads is checked byte for byte against the reply the
server gave to the same kind of request at start, the Date header's value
excepted (its format is checked, and that it is the current time). The
requests carry a per-request token that the redirect replies repeat, and
each connection mixes kinds whose replies differ, so a reply that went to
the wrong request or connection does not match.

A connection the server closes without a reply is counted for its kind but
is no failure: while the fillers hold the budget, a client that needs a
buffer may be refused, and fillers and never-readers are meant to be closed
to make room. A reply cut short is counted too, as long as what came is the
start of the right reply. Failures are:

  - a reply that is not the expected one (malformed, another request's,
    or bytes where none belong);
  - a request left unanswered past the timeout, or a filler that was sent
    anything;
  - the server not running at the end, or not answering GET /hello;
  - its descriptor count not back to where it was before the clients
    started, or its resident size not back within --rss-slack of it, once
    the clients are gone and it has had --settle seconds.

Prints a table of counts per kind and exits 1 on any failure, 2 on a usage
or start-up error, 130 when interrupted. The table's columns:

  conns       connections opened
  requests    requests sent whole (fillers: heads begun; resets: partial
              heads included)
  replies ok  replies read and found exact
  closed      connections the server closed without a reply (never-read:
              found closed at the end of the hold)
  cut         replies whose start came, then the connection closed
  held        never-readers and fillers still open when the client closed
              them
  conn errs   connections that could not be opened
  failures    as above

Usage:
  bench/soak.py DURATION [--binary build/host/pellowharn] [--as 512M]
  bench/soak.py DURATION --binary build/i386/pellowharn \\
      --launcher qemu-i386-static --memory-cgroup 256M

The budget is half of what the server may use: under --as (prlimit's
RLIMIT_AS, the default for a direct run) about half the address space left
after start; under --memory-cgroup half the limit of a memory cgroup (v1)
made for the run below this process's own and removed at the end (if it
cannot be made, the run says so and goes on without). An address-space
limit does not work on an emulator, which reserves its guest's address
space at start: with --launcher (or --memory-cgroup), --as is off unless
given. Under an
emulator whose 32-bit guest lives in a 4 GiB window of the process, the
resident size checked is the guest's, the mappings in that window; the
whole process's is printed beside it.

Bounded: one server, loopback only, a few hundred sockets at most, every
socket with a timeout, and a watchdog that kills the server by its pid and
exits if the run overstays. Ctrl-C stops the clients and kills the server.
"""
import argparse
import calendar
import errno
import itertools
import os
import random
import re
import resource
import select
import selectors
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HEAD_LIMIT = 1_048_576 + 4_096
MIB = 1 << 20

# Fixed-width request tokens; the templates are fetched with the placeholder
# (letters, which no path or query escaping changes) and the token is put in
# its place, in the request and wherever the reply repeats it.
TOKEN_FORMAT = "t{:06d}n{:07d}"
PLACEHOLDER = "tZZZZZZnZZZZZZZ"

# An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT": a class per byte.
DATE_SHAPE = "Aaa, 00 Aaa 0000 00:00:00 GMT"
DATE_LEN = len(DATE_SHAPE)
DATE_SLACK_S = 3

KINDS = ("keepalive", "pipeline", "per-request", "slow-head", "reset", "never-read", "filler")


# ---------------------------------------------------------------- requests

def request(kind, token, close=None, pad=0):
    """The request of `kind` carrying `token`. `close` is None (keep-alive),
    "close" (HTTP/1.1 with Connection: close) or "http1.0" (HTTP/1.0, which
    closes). `pad` adds a header of that many bytes, which no reply shows."""
    version = "HTTP/1.0" if close == "http1.0" else "HTTP/1.1"
    target = {
        "hello": f"/hello?t={token}",
        "head": f"/hello?t={token}",
        "missing": f"/soak/missing/{token}",
        "redirect": f"/soak//{token}/./x?t={token}",
        "post": "/hello",
        "options": "*",
    }[kind]
    method = {"head": "HEAD", "post": "POST", "options": "OPTIONS"}.get(kind, "GET")
    lines = [f"{method} {target} {version}", "Host: soak"]
    if close == "close":
        lines.append("Connection: close")
    if kind == "options":
        lines.append(f"X-Token: {token}")
    if pad:
        lines.append("X-Pad: " + "p" * pad)
    body = ""
    if kind == "post":
        body = token
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


REQUEST_KINDS = ("hello", "head", "missing", "redirect", "post", "options")


class Template:
    """The exact reply to a kind of request, with the Date value's place."""

    def __init__(self, kind, close, data):
        self.kind, self.close = kind, close
        self.data = data
        marker = b"\r\nDate: "
        at = data.find(marker)
        if at < 0 or data.find(marker, at + 1) >= 0 or data.find(b"\r\n\r\n") < at:
            raise ValueError(f"{kind}/{close}: not exactly one Date header in {data!r}")
        self.date_at = at + len(marker)
        self.has_token = PLACEHOLDER.encode() in data

    def expect(self, token):
        data = self.data.replace(PLACEHOLDER.encode(), token.encode()) if self.has_token else self.data
        return Expected(self, data, token)


class Expected:
    __slots__ = ("template", "data", "token")

    def __init__(self, template, data, token):
        self.template, self.data, self.token = template, data, token

    @property
    def date_at(self):
        return self.template.date_at

    def describe(self):
        return f"{self.template.kind}{'/' + self.template.close if self.template.close else ''} {self.token}"


_good_dates = set()
_good_dates_lock = threading.Lock()
_t0 = time.time()


def date_problem(value, complete):
    """None when `value` (bytes, possibly a prefix) has the shape of an
    IMF-fixdate; when complete, also that it names a real time close to
    now."""
    for i, b in enumerate(value):
        c = DATE_SHAPE[i]
        ok = (chr(b).isupper() if c == "A" else chr(b).islower() if c == "a"
              else 48 <= b <= 57 if c == "0" else b == ord(c))
        if not ok:
            return f"Date {value!r} is not an IMF-fixdate"
    if not complete:
        return None
    with _good_dates_lock:
        if value in _good_dates:
            return None
    text = value.decode("ascii")
    try:
        stamp = calendar.timegm(time.strptime(text, "%a, %d %b %Y %H:%M:%S GMT"))
    except ValueError:
        return f"Date {text!r} is not a valid time"
    if time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(stamp)) != text:
        return f"Date {text!r} names a wrong weekday"
    if not _t0 - DATE_SLACK_S <= stamp <= time.time() + DATE_SLACK_S:
        return f"Date {text!r} is not the current time"
    with _good_dates_lock:
        _good_dates.add(value)
    return None


def mismatch(got, exp):
    """None when `got` is the expected reply or a start of it; else what is
    wrong, with the bytes around the first wrong one."""
    want = exp.data
    d = exp.date_at
    n = min(len(got), len(want))
    for lo, hi in ((0, min(n, d)), (min(n, d + DATE_LEN), n)):
        if got[lo:hi] != want[lo:hi]:
            at = lo + next(i for i in range(hi - lo) if got[lo + i] != want[lo + i])
            return (f"byte {at} of the reply to {exp.describe()} differs: "
                    f"got {bytes(got[max(0, at - 40):at + 40])!r}, "
                    f"expected {want[max(0, at - 40):at + 40]!r}")
    if len(got) > d:
        problem = date_problem(bytes(got[d:min(len(got), d + DATE_LEN)]), len(got) >= d + DATE_LEN)
        if problem:
            return f"{problem} in the reply to {exp.describe()}"
    return None


# ---------------------------------------------------------------- bookkeeping

class Stats:
    FIELDS = ("conns", "requests", "replies", "closed", "cut", "connect_err", "held", "failures")

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {k: dict.fromkeys(self.FIELDS, 0) for k in KINDS}
        self.failure_notes = []

    def add(self, kind, field, n=1):
        with self.lock:
            self.counts[kind][field] += n

    def fail(self, kind, note):
        with self.lock:
            self.counts[kind]["failures"] += 1
            if len(self.failure_notes) < 20:
                self.failure_notes.append(f"{kind}: {note}")

    def total_failures(self):
        with self.lock:
            return sum(c["failures"] for c in self.counts.values())


class Closed(Exception):
    """The server closed the connection (FIN or reset)."""


class Stalled(Exception):
    """Nothing came, or nothing could be sent, within the timeout."""


class Conn:
    """A client connection with its bytes read but not yet checked."""

    def __init__(self, port, timeout):
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.eof = False

    def send(self, data):
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise Stalled("sending a request") from None
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.ECONNRESET, errno.ECONNABORTED):
                raise Closed() from None
            raise

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Stalled("reading") from None
        except OSError as e:
            if e.errno in (errno.ECONNRESET, errno.ECONNABORTED):
                chunk = b""
            else:
                raise
        if not chunk:
            self.eof = True
        self.buf += chunk
        return bool(chunk)

    def reply(self, exp):
        """Reads and checks one reply. Returns "ok", "closed" (nothing of
        it came), "cut" (its start came, then the connection closed) or an
        error message; raises Stalled on a timeout."""
        need = len(exp.data)
        while True:
            problem = mismatch(self.buf[:need], exp)
            if problem:
                return problem
            if len(self.buf) >= need:
                del self.buf[:need]
                return "ok"
            if self.eof:
                return "cut" if self.buf else "closed"
            try:
                if not self._fill():
                    return "cut" if self.buf else "closed"
            except Stalled:
                raise Stalled(f"waiting for the reply to {exp.describe()}, {len(self.buf)} of its "
                              f"{need} bytes in") from None

    def extra(self, wait_eof):
        """Bytes past the last expected reply: those already read and, with
        `wait_eof`, those until the server closes (else those already
        waiting)."""
        if wait_eof:
            try:
                while not self.eof:
                    self._fill()
            except Stalled:
                raise Stalled("waiting for the close after a closing reply") from None
        else:
            # A socket with a timeout polls before it reads, whatever the
            # flags: only a non-blocking one takes just what is there.
            self.sock.setblocking(False)
            try:
                self.buf += self.sock.recv(65536)
            except OSError:
                pass
            self.sock.settimeout(self.timeout)
        return bytes(self.buf)

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def tcp_state(sock):
    """The kernel's TCP state of `sock` (1 established, 7 closed, 8 close-wait)."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return -1


class Soak:
    def __init__(self, args, port, templates, fillers):
        self.args = args
        self.port = port
        self.templates = templates
        self.n_fillers = fillers
        self.stats = Stats()
        self.stop = threading.Event()
        self.client_ids = itertools.count(1)
        self.id_lock = threading.Lock()

    def client_id(self):
        with self.id_lock:
            return next(self.client_ids)

    def running(self):
        return not self.stop.is_set()

    def pause(self, seconds):
        self.stop.wait(seconds)

    def connect(self, kind):
        try:
            conn = Conn(self.port, self.args.timeout)
        except OSError:
            self.stats.add(kind, "connect_err")
            if self.running():
                self.pause(0.05)
            return None
        self.stats.add(kind, "conns")
        return conn

    def outcome(self, kind, result):
        """Counts one checked reply; True when the connection can go on."""
        if result == "ok":
            self.stats.add(kind, "replies")
            return True
        if result == "closed":
            self.stats.add(kind, "closed")
        elif result == "cut":
            self.stats.add(kind, "cut")
        else:
            self.stats.fail(kind, result)
        return False

    def guarded(self, kind, body):
        """Runs one client's loop; a stall or an unexpected error is a
        failure of its kind, and the client starts again."""
        def run():
            rng = random.Random()
            while self.running():
                try:
                    body(rng, self.client_id())
                except Stalled as e:
                    self.stats.fail(kind, f"stalled {self.args.timeout:g} s {e}")
                except Exception as e:  # noqa: BLE001 - counted, then the client goes on
                    self.stats.fail(kind, f"client error {e!r}")
                    self.pause(0.1)
        return run

    def expected(self, kind, close, client, seq):
        token = TOKEN_FORMAT.format(client % 1000000, seq)
        return token, self.templates[(kind, close)].expect(token)

    # ---- the ordinary clients

    def keepalive(self, rng, client):
        conn = self.connect("keepalive")
        if conn is None:
            return
        try:
            for seq in range(rng.randint(20, 300)):
                if not self.running():
                    break
                kind = rng.choice(REQUEST_KINDS)
                token, exp = self.expected(kind, None, client, seq)
                try:
                    conn.send(request(kind, token))
                except Closed:
                    self.stats.add("keepalive", "closed")
                    return
                self.stats.add("keepalive", "requests")
                if not self.outcome("keepalive", conn.reply(exp)):
                    return
            rest = conn.extra(wait_eof=False)
            if rest:
                self.stats.fail("keepalive", f"bytes after the last reply: {rest[:80]!r}")
        finally:
            conn.close()

    def pipeline(self, rng, client):
        conn = self.connect("pipeline")
        if conn is None:
            return
        seq = 0
        try:
            for _ in range(rng.randint(1, 20)):
                if not self.running():
                    break
                batch, expects = [], []
                for _ in range(rng.randint(2, 200)):
                    kind = rng.choice(REQUEST_KINDS)
                    token, exp = self.expected(kind, None, client, seq)
                    seq += 1
                    batch.append(request(kind, token))
                    expects.append(exp)
                try:
                    conn.send(b"".join(batch))
                except Closed:
                    self.stats.add("pipeline", "closed")
                    return
                self.stats.add("pipeline", "requests", len(batch))
                for exp in expects:
                    if not self.outcome("pipeline", conn.reply(exp)):
                        return
            rest = conn.extra(wait_eof=False)
            if rest:
                self.stats.fail("pipeline", f"bytes after the last reply: {rest[:80]!r}")
        finally:
            conn.close()

    def per_request(self, rng, client):
        conn = self.connect("per-request")
        if conn is None:
            return
        try:
            kind = rng.choice(REQUEST_KINDS)
            close = rng.choice(("close", "http1.0"))
            token, exp = self.expected(kind, close, client, 0)
            try:
                conn.send(request(kind, token, close))
            except Closed:
                self.stats.add("per-request", "closed")
                return
            self.stats.add("per-request", "requests")
            if self.outcome("per-request", conn.reply(exp)):
                rest = conn.extra(wait_eof=True)
                if rest:
                    self.stats.fail("per-request", f"bytes after a closing reply: {rest[:80]!r}")
        finally:
            conn.close()

    def slow_head(self, rng, client):
        conn = self.connect("slow-head")
        if conn is None:
            return
        try:
            for seq in range(rng.randint(1, 4)):
                if not self.running():
                    break
                kind = rng.choice(REQUEST_KINDS)
                token, exp = self.expected(kind, None, client, seq)
                pad = rng.choice((0, rng.randint(1, 2048), rng.randint(2048, 65536)))
                data = request(kind, token, pad=pad)
                cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 5))))
                try:
                    for lo, hi in zip([0] + cuts, cuts + [len(data)]):
                        conn.send(data[lo:hi])
                        if hi < len(data):
                            self.pause(rng.uniform(0.02, 0.4))
                except Closed:
                    self.stats.add("slow-head", "closed")
                    return
                self.stats.add("slow-head", "requests")
                if not self.outcome("slow-head", conn.reply(exp)):
                    return
        finally:
            conn.close()

    def reset(self, rng, client):
        conn = self.connect("reset")
        if conn is None:
            return
        try:
            if rng.random() < 0.3:
                # A whole request answered first: the reset comes on a
                # connection the server has already served.
                token, exp = self.expected("hello", None, client, 0)
                conn.send(request("hello", token))
                self.stats.add("reset", "requests")
                if not self.outcome("reset", conn.reply(exp)):
                    return
            pad = rng.choice((0, rng.randint(1, 4096), rng.randint(4096, 262144)))
            data = request(rng.choice(REQUEST_KINDS), TOKEN_FORMAT.format(client % 1000000, 1), pad=pad)
            conn.send(data[:rng.randint(1, len(data) - 1)])
            self.stats.add("reset", "requests")
            self.pause(rng.uniform(0, 0.2))
        except Closed:
            self.stats.add("reset", "closed")
        finally:
            conn.close(reset=True)

    # ---- the holders

    def never_read(self, rng, client):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.args.timeout)
        except OSError:
            self.stats.add("never-read", "connect_err")
            self.pause(0.05)
            return
        self.stats.add("never-read", "conns")
        try:
            parts = []
            if rng.random() < 0.3:
                # A redirect whose target the server keeps while the
                # reply waits to be read.
                parts.append(b"GET //" + b"r" * rng.randint(8192, 512 * 1024) + b" HTTP/1.1\r\nHost: soak\r\n\r\n")
            parts += [request(rng.choice(REQUEST_KINDS), TOKEN_FORMAT.format(client % 1000000, i))
                      for i in range(rng.randint(500, 4000))]
            data = memoryview(b"".join(parts))
            sock.setblocking(False)
            sent, quiet_since = 0, time.monotonic()
            send_until = time.monotonic() + 3
            while sent < len(data) and self.running() and time.monotonic() < send_until:
                try:
                    sent += sock.send(data[sent:sent + 65536])
                    quiet_since = time.monotonic()
                except BlockingIOError:
                    if time.monotonic() - quiet_since > 0.3:
                        break  # the server has stopped reading: both buffers are full
                    self.pause(0.01)
            self.stats.add("never-read", "requests", len(parts))
            self.pause(rng.uniform(1, 5))
            if tcp_state(sock) == 1:
                self.stats.add("never-read", "held")
            else:
                self.stats.add("never-read", "closed")
        except OSError as e:
            if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                raise
            self.stats.add("never-read", "closed")
        finally:
            sock.close()

    def fillers(self):
        """Keeps `n_fillers` incomplete heads of about 1 MB open, topped up
        now and then, each held for a while and then closed, and replaces
        those closed, at most --filler-rate new ones a second."""
        rng = random.Random()
        sel = selectors.DefaultSelector()
        start = b"GET /hello HTTP/1.1\r\nHost: soak\r\nX-Fill: "
        body = memoryview(start + b"f" * (1_000_000 - len(start)))
        top_up_to = HEAD_LIMIT - 12 * 1024
        live = {}  # fd -> [sock, sent, close_at, next_top_up]
        next_open = time.monotonic()
        stats = self.stats

        def drop(fd, closed_by_server):
            sock = live.pop(fd)[0]
            sel.unregister(sock)
            sock.close()
            stats.add("filler", "closed" if closed_by_server else "held")

        try:
            while self.running():
                now = time.monotonic()
                while len(live) < self.n_fillers and next_open <= now and self.running():
                    next_open = max(next_open + 1 / self.args.filler_rate, now - 1)
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sock.setblocking(False)
                    err = sock.connect_ex(("127.0.0.1", self.port))
                    if err not in (0, errno.EINPROGRESS):
                        sock.close()
                        stats.add("filler", "connect_err")
                        continue
                    stats.add("filler", "conns")
                    stats.add("filler", "requests")
                    live[sock.fileno()] = [sock, 0, now + self.args.timeout + rng.uniform(*self.args.filler_hold), 0]
                    sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
                for key, events in sel.select(timeout=0.05):
                    fd = key.fd
                    entry = live.get(fd)
                    if entry is None:
                        continue
                    sock = entry[0]
                    if events & selectors.EVENT_READ:
                        try:
                            got = sock.recv(4096)
                        except OSError:
                            got = b""
                        if got:
                            stats.fail("filler", f"an incomplete head was sent {got[:80]!r}")
                        drop(fd, True)
                        continue
                    try:
                        while entry[1] < len(body):
                            entry[1] += sock.send(body[entry[1]:entry[1] + 65536])
                    except BlockingIOError:
                        pass
                    except OSError:
                        drop(fd, True)
                        continue
                    if entry[1] >= len(body):
                        # Whole: from now on held, topped up by the clock.
                        entry[2] = time.monotonic() + rng.uniform(*self.args.filler_hold)
                        entry[3] = time.monotonic() + rng.uniform(0.5, 2)
                        sel.modify(sock, selectors.EVENT_READ)
                now = time.monotonic()
                for fd, entry in list(live.items()):
                    if entry[2] <= now:
                        drop(fd, False)
                    elif entry[1] >= len(body) and entry[3] <= now and entry[1] < top_up_to:
                        try:
                            entry[1] += entry[0].send(b"f" * 64)
                        except BlockingIOError:
                            pass
                        except OSError:
                            drop(fd, True)
                            continue
                        entry[3] = now + rng.uniform(0.5, 2)
        finally:
            for entry in live.values():
                entry[0].close()
            sel.close()

    def run(self, monitor):
        counts = self.args.clients
        bodies = [("keepalive", self.keepalive), ("pipeline", self.pipeline),
                  ("per-request", self.per_request), ("slow-head", self.slow_head),
                  ("reset", self.reset), ("never-read", self.never_read)]
        threads = []
        for kind, body in bodies:
            for _ in range(counts[kind]):
                threads.append(threading.Thread(target=self.guarded(kind, body), daemon=True))
        if self.n_fillers:
            threads.append(threading.Thread(target=self.guarded("filler", lambda _rng, _id: self.fillers()),
                                            daemon=True))
        for t in threads:
            t.start()
        try:
            monitor(self)
        except BaseException:
            # Interrupted: the caller kills the server, which ends every
            # client's wait; the threads are daemons and not waited for.
            self.stop.set()
            raise
        self.stop.set()
        end = time.monotonic() + self.args.timeout + 10
        for t in threads:
            t.join(max(0.1, end - time.monotonic()))
        return sum(t.is_alive() for t in threads)


# ---------------------------------------------------------------- the server

def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(i?B)?", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2).upper()]


def parse_range(text):
    lo, _, hi = text.partition(",")
    return (float(lo), float(hi or lo))


def proc_value(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def cpu_seconds(pid):
    """The process's (user, system) CPU seconds so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return (0.0, 0.0)
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) / tick, int(fields[12]) / tick)


def descriptor_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Resident:
    """The server's resident size in KiB. Under an emulator whose guest
    lives in one 4 GiB window of the process (a 32-bit guest), what is
    checked is the guest's part, the mappings inside that window: the
    emulator's own bookkeeping outside it (its allocator's arenas, its
    table of the guest's pages) grows as the guest maps and unmaps large
    buffers at new addresses, and says nothing about the server."""

    def __init__(self, pid, binary, launcher):
        self.pid = pid
        self.window = None
        if launcher:
            emulator = shutil.which(launcher[0]) or launcher[0]
            self.window = self._guest_window(os.path.realpath(binary), os.path.realpath(emulator))

    def _guest_window(self, binary, emulator):
        spans = []
        with open(f"/proc/{self.pid}/maps") as f:
            for line in f:
                cols = line.split(None, 5)
                lo, hi = (int(x, 16) for x in cols[0].split("-"))
                spans.append((lo, hi, cols[5].strip() if len(cols) > 5 else ""))
        at = [lo for lo, _, path in spans if path == binary]
        if not at:
            return None
        start = min(lo for lo, _, _ in spans)
        end = start + (4 << 30)
        if min(at) >= end or any(path == emulator and lo < end for lo, _, path in spans):
            return None
        return (start, end)

    def whole(self):
        return proc_value(self.pid, "VmRSS")

    def guest(self):
        total = 0
        inside = False
        try:
            with open(f"/proc/{self.pid}/smaps") as f:
                for line in f:
                    if line[0] in "0123456789abcdef" and "-" in line.split(None, 1)[0]:
                        lo = int(line.split("-", 1)[0], 16)
                        inside = self.window[0] <= lo < self.window[1]
                    elif inside and line.startswith("Rss:"):
                        total += int(line.split()[1])
        except OSError:
            return -1
        return total

    def checked(self):
        return self.guest() if self.window else self.whole()


def listening_port(pid):
    """The port of the server's listening TCP socket, or None."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return None
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        return int(cols[1].rsplit(":", 1)[1], 16)
        except OSError:
            pass
    return None


class MemoryCgroup:
    """A memory cgroup (v1) made below this process's own, with a limit."""

    def __init__(self, limit):
        own = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if "memory" in controllers.split(","):
                    own = path
        if own is None:
            raise OSError("no memory controller of cgroup v1 in /proc/self/cgroup")
        parent = "/sys/fs/cgroup/memory" + own.rstrip("/")
        if not os.path.isdir(parent):
            raise OSError(f"{parent} is not there")
        self.path = f"{parent}/pellowharn-soak-{os.getpid()}"
        os.mkdir(self.path)
        try:
            with open(f"{self.path}/memory.limit_in_bytes", "w") as f:
                f.write(str(limit))
        except OSError:
            os.rmdir(self.path)
            raise
        self.limit = limit

    def join(self):
        """Moves the calling process in (run in the child before exec)."""
        with open(f"{self.path}/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))

    def read(self, name):
        try:
            with open(f"{self.path}/{name}") as f:
                return int(f.read())
        except (OSError, ValueError):
            return -1

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return True
            except FileNotFoundError:
                return True
            except OSError:
                time.sleep(0.1)
        return False


class Server:
    def __init__(self, args, cgroup):
        command = []
        if args.address_space:
            command += ["prlimit", f"--as={args.address_space}", "--"]
        command += shlex.split(args.launcher) + [args.binary]
        self.command = command
        env = dict(os.environ, ADDR="127.0.0.1:0")
        self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=cgroup.join if cgroup else None)
        self.pid = self.proc.pid
        try:
            self._wait_listening(args.start_timeout)
        except BaseException:
            self.kill()
            raise

    def _wait_listening(self, seconds):
        deadline = time.monotonic() + seconds
        self.banner = b""
        while not self.banner.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                break
            self.banner += chunk
        self.port = None
        while self.port is None and time.monotonic() < deadline and self.alive():
            self.port = listening_port(self.pid)
            if self.port is None:
                time.sleep(0.05)
        if self.port is None:
            raise RuntimeError(f"the server printed {self.banner!r} and is not listening "
                               f"(exit status {self.proc.poll()})")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()  # by its pid, which is the server's own
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.proc.stdout.close()


def fetch(port, data, timeout):
    """Everything the server sends for `data` up to its close, after our
    side has finished sending."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return bytes(got)
            got += chunk


def fetch_templates(port, timeout):
    """The reply to every kind of request, asked once, each alone on its
    connection, with the placeholder token; checked for what the replies
    must say whatever the build."""
    hello_body = b'{"message":"hello from morlandix","version":'
    must = {
        "hello": (b"HTTP/1.", b" 200 OK\r\n", hello_body),
        "head": (b"HTTP/1.", b" 200 OK\r\n"),
        "missing": (b"HTTP/1.", b" 404 Not Found\r\n", b"404 page not found"),
        "redirect": (b"HTTP/1.", b" 307 Temporary Redirect\r\n",
                     f"Location: /soak/{PLACEHOLDER}/x?t={PLACEHOLDER}\r\n".encode()),
        "post": (b"HTTP/1.", b" 200 OK\r\n", hello_body),
        "options": (b"HTTP/1.", b" 200 OK\r\n"),
    }
    templates = {}
    for kind in REQUEST_KINDS:
        for close in (None, "close", "http1.0"):
            data = fetch(port, request(kind, PLACEHOLDER, close), timeout)
            missing = [m for m in must[kind] if m not in data]
            if missing:
                raise RuntimeError(f"the reply to {kind}/{close} lacks {missing}: {data!r}")
            if kind == "head" and not data.endswith(b"\r\n\r\n"):
                raise RuntimeError(f"the reply to HEAD has a body: {data!r}")
            templates[(kind, close)] = Template(kind, close, data)
    return templates


def steady(read, tolerance, seconds=3.0, step=0.25):
    """`read()` once two readings `step` apart are within `tolerance` (or
    after `seconds`)."""
    last = read()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(step)
        now = read()
        if abs(now - last) <= tolerance:
            return now
        last = now
    return last


def hello_ok(port, timeout):
    try:
        conn = Conn(port, timeout)
    except OSError:
        return False
    try:
        conn.send(b"GET /hello HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
        return conn.extra(wait_eof=True).startswith(b"HTTP/1.1 200 OK\r\n")
    except (Closed, Stalled, OSError):
        return False
    finally:
        conn.close()


# ---------------------------------------------------------------- main

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("duration", type=float, help="seconds of load")
    p.add_argument("--binary", default="build/host/pellowharn", help="the server to start (default %(default)s)")
    p.add_argument("--launcher", default="", help="words run before the binary, e.g. qemu-i386-static")
    p.add_argument("--as", dest="address_space", type=parse_size, default=None,
                   help="RLIMIT_AS of the server, through prlimit; 0 for none (default: 512M, "
                        "or none with --launcher or --memory-cgroup)")
    p.add_argument("--memory-cgroup", type=parse_size, default=0,
                   help="run the server in a memory cgroup (v1) with this limit (default none)")
    p.add_argument("--rss-slack", type=parse_size, default="8M",
                   help="how far above where it started the resident size may end (default %(default)s)")
    p.add_argument("--settle", type=float, default=10,
                   help="seconds the descriptors and resident size have to come back (default %(default)s)")
    p.add_argument("--timeout", type=float, default=20, help="seconds a client waits on the server (default %(default)s)")
    p.add_argument("--start-timeout", type=float, default=20, help="seconds the server has to listen (default %(default)s)")
    p.add_argument("--fillers", type=int, default=None,
                   help="incomplete 1 MB heads held at once (default: a quarter more than the "
                        "budget holds, at most --max-fillers)")
    p.add_argument("--max-fillers", type=int, default=300, help="bounds the default of --fillers (default %(default)s)")
    p.add_argument("--filler-rate", type=float, default=40, help="new fillers a second, at most (default %(default)s)")
    p.add_argument("--filler-hold", type=parse_range, default="5,15",
                   help="LO,HI: seconds a filler is held once its head is in (default %(default)s)")
    p.add_argument("--clients", default="keepalive=6,pipeline=3,per-request=3,slow-head=4,reset=2,never-read=4",
                   help="client threads per kind; a kind left out gets none (default %(default)s)")
    args = p.parse_args(argv)
    if args.address_space is None:
        args.address_space = 0 if args.launcher or args.memory_cgroup else 512 * MIB
    counts = dict.fromkeys(KINDS[:-1], 0)
    for item in filter(None, args.clients.split(",")):
        name, _, n = item.partition("=")
        if name not in counts:
            p.error(f"--clients: no client kind {name!r}")
        counts[name] = int(n)
    args.clients = counts
    return args


def budget_estimate(args, cgroup):
    """What the server's budget comes to, from the limits it was given: half
    the smallest. The address space it had mapped at start (a few MiB for
    a static binary) is not subtracted: what it maps afterwards, its
    threads' stacks and arenas, cannot be told apart from it."""
    limits = [os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")]
    with open(args.binary, "rb") as f:
        if f.read(5)[4:] == b"\x01":  # ELFCLASS32: a 32-bit process's 3 GiB of user space
            limits.append(3 << 30)
    if cgroup:
        limits.append(cgroup.limit)
    if args.address_space and not args.launcher:
        limits.append(args.address_space)
    return min(limits) // 2


def print_table(stats):
    head = ("kind", "conns", "requests", "replies ok", "closed", "cut", "held", "conn errs", "failures")
    rows = [head]
    for kind in KINDS:
        c = stats.counts[kind]
        rows.append((kind, c["conns"], c["requests"], c["replies"], c["closed"], c["cut"], c["held"],
                     c["connect_err"], c["failures"]))
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(head))]
    for i, r in enumerate(rows):
        print("  ".join(str(v).rjust(w) if j else str(v).ljust(w) for j, (v, w) in enumerate(zip(r, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main(argv):
    args = parse_args(argv)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    cgroup = None
    if args.memory_cgroup:
        try:
            cgroup = MemoryCgroup(args.memory_cgroup)
        except OSError as e:
            print(f"soak: no memory cgroup could be made ({e}); running without one", flush=True)

    server = None
    failures = []
    watchdog = None

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    # SIGINT too, even where it was ignored (a background job): the run
    # must be stoppable.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        try:
            server = Server(args, cgroup)
        except (OSError, RuntimeError) as e:
            print(f"soak: the server did not start: {e}", file=sys.stderr)
            return 2

        def overstayed():
            print("soak: the run overstayed its time; killing the server", file=sys.stderr, flush=True)
            server.kill()
            if cgroup:
                cgroup.remove()
            os._exit(3)

        limit_s = args.start_timeout + args.duration + 2 * args.timeout + args.settle + 60
        watchdog = threading.Timer(limit_s, overstayed)
        watchdog.daemon = True
        watchdog.start()

        pid, port = server.pid, server.port
        print(f"soak: {' '.join(server.command)} (pid {pid}) on 127.0.0.1:{port}; "
              f"{server.banner.decode(errors='replace').strip()}", flush=True)
        try:
            templates = fetch_templates(port, args.timeout)
        except (OSError, RuntimeError, ValueError) as e:
            print(f"soak: the replies to compare with could not be fetched: {e}", file=sys.stderr)
            return 2
        budget = budget_estimate(args, cgroup)
        if args.fillers is not None:
            n_fillers = args.fillers
        else:
            n_fillers = min(args.max_fillers, (budget * 5 // 4) // MIB + 2)
        note = "" if n_fillers * MIB > budget else " (fewer than fill it: --as or --memory-cgroup makes it small)"
        print(f"soak: budget about {budget / MIB:.0f} MiB; {n_fillers} fillers of 1 MB{note}", flush=True)

        # The connections that fetched the templates are closed by now on
        # our side; the server closes its ends a moment later.
        fds_before = steady(lambda: descriptor_count(pid), 0)
        resident = Resident(pid, args.binary, shlex.split(args.launcher))
        rss_name = "the guest's resident size" if resident.window else "VmRSS"
        if args.launcher and not resident.window:
            print("soak: the guest's mappings could not be told from the emulator's; "
                  "checking the whole VmRSS", flush=True)
        rss_start = steady(resident.checked, 64)
        whole_start = resident.whole()
        print(f"soak: before: {fds_before} descriptors, {rss_name} {rss_start} KiB; "
              f"{args.duration:g} s of load", flush=True)

        soak = Soak(args, port, templates, n_fillers)
        peak = {"rss": rss_start, "whole": whole_start, "fds": fds_before}
        cpu_start = cpu_seconds(pid)
        t_start = time.monotonic()

        def monitor(s):
            end = t_start + args.duration
            while time.monotonic() < end:
                s.pause(min(0.5, max(0, end - time.monotonic())))
                peak["rss"] = max(peak["rss"], resident.checked())
                peak["whole"] = max(peak["whole"], resident.whole())
                peak["fds"] = max(peak["fds"], descriptor_count(pid))
                if not server.alive():
                    failures.append(f"the server exited during the load (status {server.proc.poll()})")
                    return

        stuck = soak.run(monitor)
        if stuck:
            failures.append(f"{stuck} clients did not stop")
        ran_s = time.monotonic() - t_start
        cpu_used = [b - a for a, b in zip(cpu_start, cpu_seconds(pid))]

        alive = server.alive()
        if not alive and not failures:
            failures.append(f"the server is not running (status {server.proc.poll()})")
        answers = alive and hello_ok(port, args.timeout)
        if alive and not answers:
            failures.append("the server does not answer GET /hello after the load")
        slack_kib = args.rss_slack // 1024
        settle_start = time.monotonic()
        fds_after = rss_after = -1
        while True:
            fds_after, rss_after = descriptor_count(pid), resident.checked()
            if fds_after <= fds_before and rss_after - rss_start <= slack_kib:
                break
            if time.monotonic() - settle_start >= args.settle or not server.alive():
                break
            time.sleep(0.25)
        settle_s = time.monotonic() - settle_start
        whole_after = resident.whole()
        if alive and fds_after > fds_before:
            failures.append(f"descriptors: {fds_after} after the load, {fds_before} before")
        if alive and rss_after - rss_start > slack_kib:
            failures.append(f"{rss_name}: {rss_after} KiB after the load, {rss_start} KiB before "
                            f"(allowed {slack_kib} KiB more)")

        print()
        print(f"soak: {ran_s:.1f} s of load against pid {pid}")
        print_table(soak.stats)
        print()
        print(f"server: {'running' if alive else 'gone'}, GET /hello afterwards "
              f"{'answered' if answers else 'FAILED'}; CPU {cpu_used[0]:.1f} s user, {cpu_used[1]:.1f} s system")
        print(f"descriptors: {fds_before} before, peak {peak['fds']}, {fds_after} after "
              f"(settled in {settle_s:.1f} s)")
        if resident.window:
            print(f"guest's resident KiB: {rss_start} before, peak {peak['rss']}, {rss_after} after")
        print(f"VmRSS KiB: {whole_start} before, peak {peak['whole']}, {whole_after} after"
              + (" (with the emulator's own, not checked)" if resident.window else ""))
        if cgroup:
            print(f"memory cgroup: limit {cgroup.limit // MIB} MiB, peak use "
                  f"{cgroup.read('memory.max_usage_in_bytes') // MIB} MiB, "
                  f"limit reached {cgroup.read('memory.failcnt')} times")
        for note in soak.stats.failure_notes:
            print(f"FAIL {note}")
        for note in failures:
            print(f"FAIL {note}")
        total = soak.stats.total_failures() + len(failures)
        print(f"soak: {'FAILED, ' + str(total) + ' failures' if total else 'passed'}")
        return 1 if total else 0
    except KeyboardInterrupt as e:
        print(f"soak: interrupted ({e or 'Ctrl-C'})", file=sys.stderr)
        return 130
    finally:
        if server:
            server.kill()
        if cgroup and not cgroup.remove():
            print(f"soak: could not remove {cgroup.path}", file=sys.stderr)
        if watchdog:
            watchdog.cancel()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
