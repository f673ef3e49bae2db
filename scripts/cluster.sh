#!/usr/bin/env bash
# A Redis Cluster of three masters on loopback for trying the shared remote
# tier, and the pellarn tool built to use it.
#   scripts/cluster.sh start [DIR] [FIRST_PORT]   builds, starts, prints the address
#   scripts/cluster.sh stop [DIR]                 stops the servers, removes DIR
# DIR defaults to /tmp/pellarn-cluster, FIRST_PORT to 7000 (ports 7000-7002,
# and their cluster bus ports 17000-17002). Nothing is persisted.
set -euo pipefail
cd "$(dirname "$0")/.."
command=${1:-}
dir=${2:-/tmp/pellarn-cluster}
first=${3:-7000}
ports=("$first" "$((first + 1))" "$((first + 2))")

case "$command" in
  start)
    bash scripts/deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target pellarn >/dev/null
    mkdir -p "$dir"
    nodes=()
    for port in "${ports[@]}"; do
      redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --daemonize yes \
        --pidfile "$dir/redis-$port.pid" --logfile "$dir/redis-$port.log" \
        --cluster-enabled yes --cluster-config-file "nodes-$port.conf" \
        --cluster-node-timeout 2000 --cluster-require-full-coverage no \
        --save "" --appendonly no
      nodes+=("127.0.0.1:$port")
    done
    for port in "${ports[@]}"; do
      until redis-cli -p "$port" PING >/dev/null 2>&1; do sleep 0.1; done
    done
    redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes >/dev/null
    for port in "${ports[@]}"; do
      until redis-cli -p "$port" CLUSTER INFO | grep -q cluster_state:ok; do sleep 0.1; done
    done
    echo "redis://$(IFS=,; echo "${nodes[*]}")"
    ;;
  stop)
    for port in "${ports[@]}"; do
      redis-cli -p "$port" SHUTDOWN NOSAVE >/dev/null 2>&1 || true
    done
    rm -rf "$dir"
    ;;
  *)
    echo "usage: scripts/cluster.sh start|stop [DIR] [FIRST_PORT]" >&2
    exit 2
    ;;
esac
