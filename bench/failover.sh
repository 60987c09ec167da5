#!/usr/bin/env bash
# Failover under load: replicas of the host build behind the shipped load
# balancer configuration (deploy/haproxy/haproxy.cfg), all on loopback. The
# replicas listen on one port of 127.0.0.11, 127.0.0.12, ..., and a small
# DNS server on loopback (written below) gives their addresses as the
# records of one name, as a cluster's DNS would; the proxy asks it and no
# other name server. wrk drives keep-alive GET /hello through the proxy;
# one replica is killed (SIGKILL, by its pid) halfway through the run and,
# with three replicas or more, a second one at three quarters, which leaves
# the proxy a single replica for the last quarter (a case in which it may
# pause before a retry). Beside wrk, a probe sends one request at a time,
# alternately over a kept connection and a fresh one, and times each.
# Prints wrk's summary, the requests the proxy sent again to another
# replica with the slowest of them, the probe's slowest request, and one
# line with the failures clients saw: wrk's socket errors and its
# non-2xx/3xx responses, and the probe's failures. Not part of the test
# command.
#
# Usage: bench/failover.sh             (DURATION=10 CONNECTIONS=64 REPLICAS=3)
#   DURATION=20 CONNECTIONS=256 REPLICAS=5 bench/failover.sh
#   PELLOWHARN_BINARY=build/host/pellowharn bench/failover.sh   (no build)
#   CONFIG=/tmp/tuned.cfg bench/failover.sh   (another proxy configuration)
# Needs root for apt-get when wrk or haproxy are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
REPLICAS=${REPLICAS:-3}
CONFIG=$(realpath "${CONFIG:-deploy/haproxy/haproxy.cfg}")

# shellcheck source=bench/lib.sh
. bench/lib.sh

# --- tools -----------------------------------------------------------------
PATH=$PATH:/usr/sbin
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v haproxy >/dev/null || need+=(haproxy)
command -v python3 >/dev/null || need+=(python3)
install_missing "${need[@]}"
for t in wrk haproxy python3; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- build -----------------------------------------------------------------
if [ -n "${PELLOWHARN_BINARY:-}" ]; then
  bin=$(realpath "$PELLOWHARN_BINARY")
else
  say "building the host binary (build/bench)"
  cmake --preset host -B build/bench -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/bench --target pellowharn >/dev/null
  bin=$repo/build/bench/pellowharn
fi

# --- processes we start, and their cleanup ---------------------------------
track_processes failover

# --- replicas, their name server and the proxy -----------------------------
name=replicas.failover.test
port=$(free_port)
replica_pids=()
addresses=()
for i in $(seq "$REPLICAS"); do
  address=127.0.0.$((10 + i))
  ADDR=$address:$port "$bin" >"$tmp/replica$i.out" 2>&1 &
  replica_pids+=($!)
  pids+=($!)
  wait_port "$address" "$port"
  addresses+=("$address")
done

# A DNS server on 127.0.0.1 (UDP, a free port) that answers the one name
# with an A record per replica and no AAAA record, refuses other names, and
# stops by itself after the run.
python3 - "$tmp/dns.port" "$name" $((DURATION + 60)) "${addresses[@]}" <<'PY' &
import os, socket, struct, sys, time
port_file, name, lifetime, addresses = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(0.5)
with open(port_file + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_file + ".new", port_file)
end = time.monotonic() + lifetime
while time.monotonic() < end:
    try:
        query, peer = s.recvfrom(4096)
    except socket.timeout:
        continue
    if len(query) < 17 or query[4:6] != b"\0\1":
        continue
    at, labels = 12, []
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace").lower())
        at += 1 + query[at]
    question_end = at + 5
    if question_end > len(query):
        continue
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    rcode, answers = 0, []
    if ".".join(labels) != name:
        rcode = 3
    elif qtype == 1:
        answers = [b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 1, 4) + socket.inet_aton(a) for a in addresses]
    head = query[:2] + bytes([0x80 | (query[2] & 0x79), 0x80 | rcode]) + struct.pack("!HHHH", 1, len(answers), 0, 0)
    s.sendto(head + query[12:question_end] + b"".join(answers), peer)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/dns.port" ] && break; sleep 0.05; done
[ -s "$tmp/dns.port" ] || { say "error: the DNS server did not start"; exit 1; }

front=$(free_port)
# In the foreground (-db) and with the configuration named, so that no file
# of the machine's own is read; it writes nothing but its standard error.
env -i PELLOWHARN_FRONTEND=127.0.0.1:$front PELLOWHARN_REPLICAS=$name:$port \
  PELLOWHARN_DNS=127.0.0.1:$(cat "$tmp/dns.port") \
  "$(command -v haproxy)" -db -f "$CONFIG" 2>"$tmp/proxy.err" &
pids+=($!)
wait_port "$front" || { cat "$tmp/proxy.err" >&2; exit 1; }
# Until every replica's slot is filled from the name's records.
for _ in $(seq 100); do
  [ "$(grep -c '^Server replicas/.* administratively READY' "$tmp/proxy.err")" -ge "$REPLICAS" ] && break
  sleep 0.05
done

say "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); $(haproxy -v | head -1)"
kills=1
[ "$REPLICAS" -ge 3 ] && kills=2
say "wrk: ${CONNECTIONS} keep-alive connections for ${DURATION} s to $REPLICAS replicas; replica 1 (pid ${replica_pids[0]}) is killed after $((DURATION / 2)) s"
[ "$kills" -eq 2 ] && say "replica 2 (pid ${replica_pids[1]}) is killed after $((DURATION * 3 / 4)) s"

# One request at a time, for as long as wrk runs less a second at each end,
# alternately over a kept connection and a fresh one: what a lone client
# waits for a request when a replica dies. Prints how many it sent, the
# slowest in ms and how many failed.
cat >"$tmp/probe.py" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
request = b"GET /hello?from=probe HTTP/1.1\r\nHost: probe\r\n\r\n"

def ask(s):
    s.settimeout(10)
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(4096)
        if not piece:
            raise OSError("closed")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = [int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:")]
    while len(body) < (length[0] if length else 0):
        piece = s.recv(4096)
        if not piece:
            raise OSError("closed")
        body += piece
    return b" 200 " in lines[0]

time.sleep(1)
kept, count, failed, slowest = None, 0, 0, 0.0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for fresh in (False, True):
        start = time.monotonic()
        try:
            if fresh:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    ok = ask(s)
            else:
                kept = kept or socket.create_connection(("127.0.0.1", port))
                ok = ask(kept)
        except OSError:
            ok, kept = False, None
        count += 1
        failed += not ok
        slowest = max(slowest, time.monotonic() - start)
    time.sleep(0.005)
print(count, round(slowest * 1000), failed)
PY

# --- the run ---------------------------------------------------------------
timeout $((DURATION + 30)) wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency \
  "http://127.0.0.1:$front/hello" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)
python3 "$tmp/probe.py" "$front" $((DURATION - 2)) >"$tmp/probe.out" &
probe_pid=$!
pids+=($probe_pid)
sleep $((DURATION / 2))
kill -KILL "${replica_pids[0]}"
killed_at=$(date +%T.%N | cut -c1-12)
if [ "$kills" -eq 2 ]; then
  sleep $((DURATION * 3 / 4 - DURATION / 2))
  kill -KILL "${replica_pids[1]}"
  killed_at="$killed_at and replica 2 at $(date +%T.%N | cut -c1-12)"
fi
wait "$wrk_pid" || true
wait "$probe_pid" || true
read -r probe_count probe_slowest probe_failed <"$tmp/probe.out" || true

cat "$tmp/wrk.out"
say "replica 1 killed at $killed_at"
say "probe: ${probe_count:-?} requests one at a time, the slowest ${probe_slowest:-?} ms, ${probe_failed:-?} failed"
say "proxy's notices:"
grep -v -e '^127\.0\.0\.1:' -e '^\[' "$tmp/proxy.err" | sed 's/^/  /' >&2 || true

# The proxy logs a request only when it failed or was sent again (see the
# configuration). In such a line the sixth field is the status, the fifth
# "TR/Tw/Tc/Tr/Ta" (Ta: the request's whole time in the proxy, in ms) and
# the eleventh "actconn/feconn/beconn/srv_conn/retries", with a "+" before
# retries that went to another replica.
read -r retried failed slowest < <(awk '
  $1 ~ /^127\.0\.0\.1:/ && $3 == "clients" {
    n = split($11, f, "/")
    if (f[n] != "0") {
      retried++
      split($5, t, "/")
      if (t[5] + 0 > slowest) slowest = t[5] + 0
    }
    if ($6 != "200") failed++
  }
  END { printf "%d %d %d\n", retried, failed, slowest }
' "$tmp/proxy.err")
awk -v retried="$retried" -v failed="$failed" -v slowest="$slowest" \
  -v probe_slowest="${probe_slowest:-0}" -v probe_failed="${probe_failed:-0}" '
  / requests in / { n = $1 }
  /Non-2xx/ { non2xx = $NF }
  /Socket errors:/ { gsub(/,/, ""); sock = $4 + $6 + $8 + $10 }
  END {
    printf "responses=%d socket_errors=%d non_2xx_3xx=%d retried_by_proxy=%d slowest_retried_ms=%d failed_in_proxy_log=%d probe_slowest_ms=%d probe_failed=%d\n",
      n, sock, non2xx, retried, slowest, failed, probe_slowest, probe_failed
  }
' "$tmp/wrk.out"
