#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one
GET /hello on each and reads the whole reply, then measures the server's
VmRSS growth per connection still open (the server may close idle ones
on its own; those are counted) and checks that a few of the held
connections still get answered, every one of them. Prints one line of
key=value pairs.

Usage: hold_connections.py PORT SERVER_PID COUNT

When COUNT exceeds what one source address can reach through the
ephemeral port range, further connections come from 127.0.0.2, 127.0.0.3...
Everything stays on loopback; the whole run is bounded by a deadline and
every socket is closed on exit.
"""
import errno
import resource
import selectors
import socket
import sys
import time

REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
IN_FLIGHT = 256  # keeps the listen queue from overflowing
DEADLINE_S = 180
IP_BIND_ADDRESS_NO_PORT = 24


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def settled_rss_kib(pid):
    """RSS once two readings 0.3 s apart agree (at most ~3 s)."""
    last = vm_rss_kib(pid)
    for _ in range(10):
        time.sleep(0.3)
        now = vm_rss_kib(pid)
        if now == last:
            break
        last = now
    return last


def reply_complete(buf):
    """Length of the first complete reply in buf, or 0."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    total = end + 4 + length
    return total if len(buf) >= total else 0


def closed_by_peer(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def answer_all(socks, deadline):
    """Sends one more request on each socket, at most IN_FLIGHT at a time,
    and counts the complete greeting replies. Returns (answered, asked)."""
    sel = selectors.DefaultSelector()
    waiting, bufs = {}, {}
    answered = asked = 0
    todo = list(socks)
    while (todo or waiting) and time.monotonic() < deadline:
        while todo and len(waiting) < IN_FLIGHT:
            s = todo.pop()
            asked += 1
            try:
                s.send(REQUEST)  # tiny: fits the empty send buffer
            except OSError:
                continue
            waiting[s.fileno()] = s
            bufs[s.fileno()] = b""
            sel.register(s, selectors.EVENT_READ)
        for key, _ in sel.select(timeout=1.0):
            s = key.fileobj
            fd = s.fileno()
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            bufs[fd] += chunk
            done = reply_complete(bufs[fd])
            if done or not chunk:
                if done and bufs[fd].startswith(b"HTTP/1.1 200") and b"hello from morlandix" in bufs[fd]:
                    answered += 1
                sel.unregister(s)
                del waiting[fd]
    asked += len(todo)
    sel.close()
    return answered, asked


def source_addresses(count):
    lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    per_source = max(1000, (hi - lo + 1) - 2000)
    n_sources = (count + per_source - 1) // per_source
    return [f"127.0.0.{i + 1}" for i in range(n_sources)], per_source


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if count + 50 > hard:
        print(f"error=fd-limit-{hard}-too-small-for-{count}")
        return 1

    sources, per_source = source_addresses(count)
    rss_before = settled_rss_kib(pid)
    sel = selectors.DefaultSelector()
    held, pending, bufs = [], {}, {}
    opened = failed = 0
    deadline = time.monotonic() + DEADLINE_S
    t0 = time.monotonic()

    while (opened < count or pending) and time.monotonic() < deadline:
        while opened < count and len(pending) < IN_FLIGHT:
            src = sources[opened // per_source]
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if src != "127.0.0.1":
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((src, 0))
            err = s.connect_ex(("127.0.0.1", port))
            opened += 1
            if err not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            pending[s.fileno()] = s
            bufs[s.fileno()] = b""
            sel.register(s, selectors.EVENT_WRITE, "connect")
        for key, _ in sel.select(timeout=1.0):
            s = key.fileobj
            fd = s.fileno()
            if key.data == "connect":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    sel.unregister(s)
                    del pending[fd]
                    failed += 1
                    s.close()
                    continue
                s.send(REQUEST)  # tiny: fits the empty send buffer
                sel.modify(s, selectors.EVENT_READ, "reply")
                continue
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                del pending[fd]
                failed += 1
                s.close()
                continue
            bufs[fd] += chunk
            if reply_complete(bufs[fd]):
                ok = bufs[fd].startswith(b"HTTP/1.1 200")
                sel.unregister(s)
                del pending[fd]
                if ok:
                    held.append(s)
                else:
                    failed += 1
                    s.close()
    open_s = time.monotonic() - t0
    for s in pending.values():
        failed += 1
    rss_after = settled_rss_kib(pid)

    # Held connections the server has closed on its own since (EOF or reset).
    closed = sum(1 for s in held if closed_by_peer(s))
    still_open = len(held) - closed

    # Every held connection must still be served: a second GET /hello on
    # each, IN_FLIGHT at a time, within the deadline.
    answered, checked = answer_all([s for s in held if not closed_by_peer(s)], deadline)
    per_conn = (rss_after - rss_before) * 1024 / still_open if still_open else 0
    print(f"held={len(held)} failed={failed} closed_by_server={closed} sources={len(sources)} open_s={open_s:.1f} "
          f"rss_before_kib={rss_before} rss_after_kib={rss_after} "
          f"bytes_per_conn={per_conn:.0f} answered={answered}/{checked}")
    for s in held:
        s.close()
    for s in pending.values():
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
