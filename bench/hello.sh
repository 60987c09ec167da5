#!/usr/bin/env bash
# Measures pellowharn (host build) on loopback with wrk: keep-alive,
# 64 connections, GET /hello. Prints requests per second and latency.
# Usage: bench/hello.sh [seconds]   (builds the host preset first)
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
command -v wrk >/dev/null || {
  [ "$(id -u)" -eq 0 ] && { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk; }
}
cmake --preset host >/dev/null
cmake --build --preset host --target pellowharn >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ADDR="127.0.0.1:$port" build/host/pellowharn >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

echo "cores: $(nproc); server pid $server"
wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$port/hello"
