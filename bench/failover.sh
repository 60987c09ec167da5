#!/usr/bin/env bash
# Failover under load: replicas of the host build behind the shipped load
# balancer configuration (deploy/haproxy/haproxy.cfg), all on loopback. The
# replicas listen on one port of 127.0.0.11, 127.0.0.12, ..., and a small
# DNS server on loopback (written below) gives their addresses as the
# records of one name, as a cluster's DNS would; the proxy asks it and no
# other name server. wrk drives keep-alive GET /hello through the proxy;
# one replica fails halfway through the run and, with three replicas or
# more, a second one at three quarters, which leaves the proxy a single
# replica for the last quarter (a case in which it may pause before a
# retry). How a replica fails is MODE:
#   kill  SIGKILL, by its pid: it refuses connections at once;
#   stop  SIGSTOP, by its pid: it is alive but stuck. Its kernel still
#         completes handshakes and takes requests, and nothing answers them.
# Beside wrk, a probe sends one request at a time, in turn a GET over a kept
# connection, a GET over a fresh one, and a POST (which the proxy does not
# replay) over a fresh one, and times each; and slow clients send POSTs
# whose bodies come in pieces, 300 ms apart, and wait for their replies.
# Prints wrk's summary, the requests the proxy sent again to another
# replica with the slowest of them, the probe's slowest GET and POST, and
# one line with the failures clients saw: wrk's socket errors and its
# non-2xx/3xx responses, the probe's failed GETs, its POSTs that got an
# error (a POST caught by a failing replica may get one) with the slowest
# of those, and the slow clients' replies. Not part of the test command.
#
# Usage: bench/failover.sh             (MODE=kill DURATION=10 CONNECTIONS=64 REPLICAS=3)
#   MODE=stop bench/failover.sh
#   DURATION=20 CONNECTIONS=256 REPLICAS=5 bench/failover.sh
#   PELLOWHARN_BINARY=build/host/pellowharn bench/failover.sh   (no build)
#   CONFIG=/tmp/tuned.cfg bench/failover.sh   (another proxy configuration)
# Needs root for apt-get when wrk or haproxy are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

MODE=${MODE:-kill}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
REPLICAS=${REPLICAS:-3}
CONFIG=$(realpath "${CONFIG:-deploy/haproxy/haproxy.cfg}")

# shellcheck source=bench/lib.sh
. bench/lib.sh

case "$MODE" in
  kill) signal=KILL ;;
  stop) signal=STOP ;;
  *) say "error: MODE is kill or stop, not $MODE"; exit 1 ;;
esac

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
failures=1
[ "$REPLICAS" -ge 3 ] && failures=2
say "wrk: ${CONNECTIONS} keep-alive connections for ${DURATION} s to $REPLICAS replicas; replica 1 (pid ${replica_pids[0]}) gets SIG$signal after $((DURATION / 2)) s"
[ "$failures" -eq 2 ] && say "replica 2 (pid ${replica_pids[1]}) gets SIG$signal after $((DURATION * 3 / 4)) s"

# One request at a time, for as long as wrk runs less a second at each end:
# a GET over a kept connection, a GET over a fresh one, a POST over a fresh
# one, in turn. What a lone client waits for a request when a replica
# fails. Prints how many GETs it sent, the slowest in ms and how many
# failed; then how many POSTs, the slowest, how many got an error and the
# slowest of those.
cat >"$tmp/probe.py" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
get = b"GET /hello?from=probe HTTP/1.1\r\nHost: probe\r\n\r\n"
post = b"POST /hello?from=probe HTTP/1.1\r\nHost: probe\r\nContent-Length: 5\r\n\r\nhello"

def ask(s, request):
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
kept = None
gets = [0, 0, 0.0]            # sent, failed, slowest
posts = [0, 0, 0.0, 0.0]      # sent, failed, slowest, slowest failed
end = time.monotonic() + seconds
while time.monotonic() < end:
    for kind in ("kept", "fresh", "post"):
        start = time.monotonic()
        try:
            if kind == "kept":
                kept = kept or socket.create_connection(("127.0.0.1", port))
                ok = ask(kept, get)
            else:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    ok = ask(s, post if kind == "post" else get)
        except OSError:
            ok = False
            if kind == "kept":
                kept = None
        took = time.monotonic() - start
        tally = posts if kind == "post" else gets
        tally[0] += 1
        tally[1] += not ok
        tally[2] = max(tally[2], took)
        if kind == "post" and not ok:
            posts[3] = max(posts[3], took)
    time.sleep(0.005)
print(gets[0], round(gets[2] * 1000), gets[1], posts[0], round(posts[2] * 1000), posts[1], round(posts[3] * 1000))
PY

# Four clients that each send a POST's 48 KiB body in 6 pieces, 300 ms
# apart, then wait for the reply, one after another while wrk runs: the
# proxy buffers at most 16 KiB of a request, so the rest reaches the replica
# as slowly as it comes, with pauses longer than a stuck replica is given.
# Prints how many they sent, how many were answered 200, and how many got
# each other status (a POST whose body went to a replica that then failed
# cannot be sent again).
cat >"$tmp/slow.py" <<'PY'
import socket, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
piece = b"x" * 8192
head = b"POST /hello?from=slow HTTP/1.1\r\nHost: slow\r\nContent-Length: %d\r\n\r\n" % (6 * len(piece))
counts = [0, 0]
others = {}
lock = threading.Lock()

def client():
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ok, status = False, "no reply"
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.settimeout(15)
                s.sendall(head)
                for _ in range(6):
                    time.sleep(0.3)
                    s.sendall(piece)
                data = b""
                while b"\r\n" not in data:
                    more = s.recv(4096)
                    if not more:
                        break
                    data += more
                ok = data.startswith(b"HTTP/1.1 200 ")
                status = data.split(b" ")[1].decode() if data.startswith(b"HTTP/") else status
        except OSError:
            pass
        with lock:
            counts[0] += 1
            counts[1] += ok
            if not ok:
                others[status] = others.get(status, 0) + 1

time.sleep(1)
threads = [threading.Thread(target=client) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(counts[0], counts[1], ",".join("%s:%d" % kv for kv in sorted(others.items())) or "-")
PY

# --- the run ---------------------------------------------------------------
timeout $((DURATION + 30)) wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency \
  "http://127.0.0.1:$front/hello" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)
python3 "$tmp/probe.py" "$front" $((DURATION - 2)) >"$tmp/probe.out" &
probe_pid=$!
pids+=($probe_pid)
python3 "$tmp/slow.py" "$front" $((DURATION - 3)) >"$tmp/slow.out" &
slow_pid=$!
pids+=("$slow_pid")
sleep $((DURATION / 2))
kill -s "$signal" "${replica_pids[0]}"
failed_at=$(date +%T.%N | cut -c1-12)
if [ "$failures" -eq 2 ]; then
  sleep $((DURATION * 3 / 4 - DURATION / 2))
  kill -s "$signal" "${replica_pids[1]}"
  failed_at="$failed_at and replica 2 at $(date +%T.%N | cut -c1-12)"
fi
wait "$wrk_pid" || true
wait "$probe_pid" || true
wait "$slow_pid" || true
# A stopped replica would take the clean-up's SIGTERM only once continued.
[ "$MODE" = kill ] || kill -KILL "${replica_pids[@]:0:$failures}" 2>/dev/null || true
read -r probe_count probe_slowest probe_failed post_count post_slowest post_failed post_failed_slowest \
  <"$tmp/probe.out" || true
read -r slow_sent slow_answered slow_others <"$tmp/slow.out" || true

cat "$tmp/wrk.out"
say "replica 1 got SIG$signal at $failed_at"
say "probe: ${probe_count:-?} GETs one at a time, the slowest ${probe_slowest:-?} ms, ${probe_failed:-?} failed;" \
  "${post_count:-?} POSTs, the slowest ${post_slowest:-?} ms, ${post_failed:-?} got an error, the slowest of those ${post_failed_slowest:-?} ms"
say "slow clients: ${slow_sent:-?} POSTs with a body in pieces 300 ms apart, ${slow_answered:-?} answered 200, the others (status:count) ${slow_others:-?}"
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
awk -v retried="$retried" -v failed="$failed" -v slowest="$slowest" -v mode="$MODE" \
  -v probe_slowest="${probe_slowest:-0}" -v probe_failed="${probe_failed:-0}" \
  -v post_slowest="${post_slowest:-0}" -v post_failed="${post_failed:-0}" \
  -v post_failed_slowest="${post_failed_slowest:-0}" \
  -v slow_sent="${slow_sent:-0}" -v slow_answered="${slow_answered:-0}" '
  / requests in / { n = $1 }
  /Non-2xx/ { non2xx = $NF }
  /Socket errors:/ { gsub(/,/, ""); sock = $4 + $6 + $8 + $10 }
  /^ +Latency +[0-9]/ { max = $4 }
  END {
    printf "mode=%s responses=%d socket_errors=%d non_2xx_3xx=%d wrk_max=%s retried_by_proxy=%d slowest_retried_ms=%d failed_in_proxy_log=%d probe_slowest_ms=%d probe_failed=%d post_slowest_ms=%d post_errors=%d post_error_slowest_ms=%d slow_body=%d/%d\n",
      mode, n, sock, non2xx, max, retried, slowest, failed, probe_slowest, probe_failed, post_slowest, post_failed, post_failed_slowest, slow_answered, slow_sent
  }
' "$tmp/wrk.out"
