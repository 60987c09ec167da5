#!/usr/bin/env bash
# What the kernel holds for a client that sends but never reads. For each
# count in CONNS, a fresh pellowharn (host build, its socket options as they
# are) on loopback gets that many connections that pipeline GET /hello, 256
# requests per write, and never read a byte. Once no connection has taken a
# byte for 2 s (every window is shut), the script reads `ss -tmn` on both
# ends of every connection and /proc/net/sockstat, and prints per connection:
#   - the server's socket: Recv-Q (requests it has not read), Send-Q (replies
#     it wrote that the client has not taken) and its skmem fields;
#   - the client's socket: the same (its Recv-Q is replies it never reads);
#   - the kernel's TCP memory, all sockets of the machine, before and after
#     (sockstat "mem", in pages): other work on the machine shows there too;
#   - the server's VmRSS, which these bytes are not part of;
#   - the latency of one fresh GET /hello while they are held.
# It prints the sysctls that bound these figures first.
#
# Usage: bench/never_reads.sh        (CONNS="1 8" by default)
#   CONNS="1 8"     connection counts, one fresh server for each
#   HARDEN=OFF      build the server without the hardening flags
# Needs root for apt-get when iproute2, python3 or cmake are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

CONNS=${CONNS:-"1 8"}
HARDEN=${HARDEN:-ON}

# shellcheck source=bench/lib.sh
. bench/lib.sh

need=()
command -v ss >/dev/null || need+=(iproute2)
command -v python3 >/dev/null || need+=(python3)
install_missing "${need[@]}"

say "building the host binary (build/bench)"
cmake --preset host -B build/bench -DBUILD_TESTING=OFF -DPELLOWHARN_HARDEN="$HARDEN" >/dev/null
cmake --build build/bench --target pellowharn >/dev/null
bin=$repo/build/bench/pellowharn

server=""
cleanup() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== machine ($(date -u +%Y-%m-%d))"
echo "kernel: $(uname -srm)"
echo "pellowharn: $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?') (${bin#"$repo"/})"
echo "page size: $(getconf PAGESIZE) bytes; loopback MTU: $(cat /sys/class/net/lo/mtu)"
for k in net.ipv4.tcp_wmem net.ipv4.tcp_rmem net.ipv4.tcp_mem net.core.wmem_max \
  net.core.rmem_max net.ipv4.tcp_moderate_rcvbuf net.ipv4.tcp_notsent_lowat; do
  echo "$k = $(sysctl -n "$k" | tr -s '\t ' ' ')"
done

for n in $CONNS; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ADDR=127.0.0.1:$port "$bin" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  echo
  echo "== $n connection(s) that pipeline GET /hello and never read"
  timeout 120 python3 - "$port" "$server" "$n" <<'EOF'
import os
import re
import socket
import subprocess
import sys
import time

port, server_pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
BATCH = REQUEST * 256
STILL_S = 2.0  # no byte taken for this long: every window is shut
DEADLINE_S = 60
FIELDS = ["r", "rb", "t", "tb", "f", "w", "o", "bl", "d"]


def tcp_mem_pages():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    return -1


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sockets(side):
    """{peer_port: (recv_q, send_q, skmem)} for one end of our connections."""
    flt = f"( sport = :{port} )" if side == "server" else f"( dport = :{port} )"
    out = subprocess.run(["ss", "-tmnH", "state", "established", flt],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for m in re.finditer(r"^(?:[A-Z-]+\s+)?\s*(\d+)\s+(\d+)\s+(\S+)\s+(\S+)\s*\n\s*skmem:\(([^)]*)\)", out, re.M):
        recv_q, send_q, local, peer = int(m[1]), int(m[2]), m[3], m[4]
        skmem = {}
        for item in m[5].split(","):
            key = item.rstrip("0123456789")
            skmem[key] = int(item[len(key):])
        other = peer if side == "server" else local
        found[int(other.rsplit(":", 1)[1])] = (recv_q, send_q, skmem)
    return found


def hello_ms():
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(REQUEST)
        got = b""
        while b"\r\n\r\n" not in got or not got.endswith(b"}"):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return (time.monotonic() - start) * 1000


mem_before = tcp_mem_pages()
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    conns.append(s)
sent = [0] * count
start = last = time.monotonic()
while time.monotonic() - last < STILL_S and time.monotonic() - start < DEADLINE_S:
    moved = False
    for i, s in enumerate(conns):
        try:
            sent[i] += s.send(BATCH)
            moved = True
        except BlockingIOError:
            pass
    if moved:
        last = time.monotonic()
    else:
        time.sleep(0.05)
filled_s = last - start
mem_after = tcp_mem_pages()
server_ends = sockets("server")
client_ends = {s.getsockname()[1]: s for s in conns}
clients = sockets("client")
rss = vm_rss_kib(server_pid)
latency = hello_ms()

print(f"sent: {sum(sent):,} bytes of requests in all ({sum(sent) // len(REQUEST):,} requests), "
      f"the windows shut after {filled_s:.1f} s")
print("per connection (bytes; skmem: r=receive queue allocated, rb=receive buffer, "
      "w=send queue allocated, tb=send buffer, f=reserved ahead, d=drops):")
tot = {"server": {}, "client": {}}
for cport in sorted(client_ends):
    for side, table in (("server", server_ends), ("client", clients)):
        if cport not in table:
            print(f"  {side} end of :{cport}: not found by ss")
            continue
        rq, sq, sk = table[cport]
        held = sk.get("r", 0) + sk.get("w", 0) + sk.get("f", 0)
        print(f"  {side} end of :{cport}: Recv-Q {rq:,}, Send-Q {sq:,}; "
              + ", ".join(f"{k}={sk[k]:,}" for k in FIELDS if k in sk)
              + f"; r+w+f {held:,}")
        t = tot[side]
        for k, v in (("recv_q", rq), ("send_q", sq), ("held", held)):
            t[k] = t.get(k, 0) + v
for side in ("server", "client"):
    t = tot[side]
    if t:
        print(f"mean {side} end: Recv-Q {t['recv_q'] // count:,}, Send-Q {t['send_q'] // count:,}, "
              f"r+w+f {t['held'] // count:,} bytes ({t['held'] / count / 1048576:.2f} MiB)")
page = os.sysconf("SC_PAGE_SIZE")
print(f"kernel TCP memory, whole machine (sockstat mem): {mem_before:,} -> {mem_after:,} pages, "
      f"+{(mem_after - mem_before) * page / count / 1048576:.2f} MiB per connection, both ends "
      f"(other work on the machine counts too)")
print(f"server VmRSS: {rss:,} KiB (the kernel's buffers are not in it)")
print(f"a fresh GET /hello meanwhile: {latency:.1f} ms")
for s in conns:
    s.close()
EOF
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done
