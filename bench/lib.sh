# What the benchmark scripts share; sourced, not run. Expects $repo (the
# repository root), and for launch_server $bin (the host build), $BASELINE
# (another build, when set) and nginx on the PATH.

say() { printf '%s\n' "$*" >&2; }

# install_missing PACKAGE...: installs them with apt-get when run as root,
# and says what is missing otherwise. Returns apt-get's status.
install_missing() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    say "missing (not root, cannot install): $*"
    return 0
  fi
  say "installing: $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# track_processes NAME: a temporary folder ($tmp) and a list of the
# processes started ($pids), both gone when the script ends, however it
# ends.
track_processes() {
  tmp=$(mktemp -d "/tmp/pellowharn-$1.XXXXXX")
  pids=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() { # [HOST] PORT; HOST is 127.0.0.1 unless given
  local host=127.0.0.1
  [ $# -eq 2 ] && { host=$1; shift; }
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  say "error: nothing listens on $host port $1"
  return 1
}

# launch_server NAME PORT: starts pellowharn, baseline or nginx on
# 127.0.0.1:PORT, pinned to CPU 0, in the background; false for another
# name. nginx serves the same reply from bench/nginx.conf.in.
launch_server() {
  local name=$1 port=$2
  case $name in
  pellowharn)
    ADDR=127.0.0.1:$port taskset -c 0 "$bin" >"$tmp/pellowharn.out" 2>&1 &
    ;;
  baseline)
    ADDR=127.0.0.1:$port taskset -c 0 "$BASELINE" >"$tmp/baseline.out" 2>&1 &
    ;;
  nginx)
    local dir=$tmp/nginx-$port
    mkdir -p "$dir"
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" "$repo/bench/nginx.conf.in" >"$dir/nginx.conf"
    taskset -c 0 nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/out" 2>&1 &
    ;;
  *) return 1 ;;
  esac
}

# track_server PORT: keeps the process just started in the background as
# $server_pid, among $pids, and waits until it listens on PORT.
track_server() {
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$1"
}

forget_pid() {
  local kept=() q
  for q in "${pids[@]}"; do [ "$q" = "$1" ] || kept+=("$q"); done
  pids=("${kept[@]}")
}

stop_server() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  forget_pid "$p"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# fetch_reply PORT FILE [close]: saves the whole reply to one GET /hello
# (with Host; with Connection: close when asked), read by its Content-Length,
# for the no-parse baseline to send. A server under valgrind answers slowly,
# hence the long timeout.
fetch_reply() {
  python3 - "$@" <<'EOF'
import socket
import sys

port, out, close = int(sys.argv[1]), sys.argv[2], len(sys.argv) > 3
request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"
request += b"Connection: close\r\n\r\n" if close else b"\r\n"
with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
    s.sendall(request)
    buf = b""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in buf[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                buf = buf[: end + 4 + length]
                break
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
with open(out, "wb") as f:
    f.write(buf)
EOF
}
