# Redis servers for the Redis key-value driver's tests, from Debian's redis-server, each on a free
# loopback port in a throw-away directory:
#   - one standalone server with a password           VEXMOR_TEST_REDIS_ADDR, VEXMOR_TEST_REDIS_PASSWORD
#   - one cluster of three masters                    VEXMOR_TEST_REDIS_CLUSTER (addresses joined by ";")
#   - one TLS server, its certificate made here       VEXMOR_TEST_REDIS_TLS_ADDR, VEXMOR_TEST_REDIS_TLS_CA
# Sourced by scripts/test: redis_test_start starts them all at once and
# joins the cluster in the background, redis_test_wait waits until they serve and exports the
# variables, redis_test_stop stops them and removes the directory.

redis_test_dir=
redis_test_pids=()

# Starts one server from a configuration file written into the directory.
redis_test_server() {
  local name=$1
  shift
  local conf="$redis_test_dir/$name.conf"
  {
    printf 'bind 127.0.0.1\ndaemonize no\nsave ""\nappendonly no\ndir %s\n' "$redis_test_dir"
    printf '%s\n' "$@"
  } >"$conf"
  chmod 600 "$conf"
  redis-server "$conf" >"$redis_test_dir/$name.log" 2>&1 &
  redis_test_pids+=($!)
}

# Makes a certificate authority and a certificate for 127.0.0.1 and localhost signed by it.
redis_test_certificates() {
  local d=$redis_test_dir
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vexmor-test-ca -keyout "$d/ca.key" \
    -out "$d/ca.crt" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout "$d/server.key" -out "$d/server.csr" \
    >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/san.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/san.ext" -out "$d/server.crt" >/dev/null 2>&1
}

redis_test_start() {
  redis_test_dir=$(mktemp -d)
  redis_test_password=$(openssl rand -hex 16)
  # Eight distinct free ports at once: the standalone server, three cluster nodes and their cluster
  # buses (by default port + 10000, which may be taken or past 65535), the TLS server.
  local ports
  read -r -a ports < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(8)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
  redis_test_port=${ports[0]}
  redis_test_server standalone "port $redis_test_port" "requirepass $redis_test_password" "databases 16"
  redis_test_cluster_ports=("${ports[@]:1:3}")
  local i port
  for i in 1 2 3; do
    port=${ports[$i]}
    redis_test_server "cluster$i" "port $port" "cluster-port ${ports[$((i + 3))]}" "cluster-enabled yes" \
      "cluster-config-file nodes-$port.conf" "cluster-node-timeout 5000"
  done
  redis_test_certificates
  redis_test_tls_port=${ports[7]}
  redis_test_server tls "port 0" "tls-port $redis_test_tls_port" "tls-cert-file $redis_test_dir/server.crt" \
    "tls-key-file $redis_test_dir/server.key" "tls-ca-cert-file $redis_test_dir/ca.crt" "tls-auth-clients no"
  # Joining the cluster takes a few seconds; it goes on in the background (scripts/test builds meanwhile).
  (
    for port in "${redis_test_cluster_ports[@]}"; do
      for _ in $(seq 100); do
        redis-cli -p "$port" ping >/dev/null 2>&1 && break
        sleep 0.1
      done
    done
    redis-cli --cluster create "${redis_test_cluster_ports[@]/#/127.0.0.1:}" --cluster-yes >"$redis_test_dir/create.log" 2>&1
    for port in "${redis_test_cluster_ports[@]}"; do
      for _ in $(seq 300); do
        redis-cli -p "$port" cluster info 2>/dev/null | grep -q 'cluster_state:ok' && break
        sleep 0.1
      done
    done
  ) &
  redis_test_join_pid=$!
}

redis_test_wait() {
  wait "$redis_test_join_pid" || true
  for port in "${redis_test_cluster_ports[@]}"; do
    redis-cli -p "$port" cluster info 2>/dev/null | grep -q 'cluster_state:ok' ||
      { cat "$redis_test_dir"/create.log "$redis_test_dir"/cluster*.log; exit 1; }
  done
  REDISCLI_AUTH=$redis_test_password redis-cli -p "$redis_test_port" ping >/dev/null 2>&1 ||
    { cat "$redis_test_dir/standalone.log"; exit 1; }
  for _ in $(seq 100); do
    redis-cli --tls --cacert "$redis_test_dir/ca.crt" -p "$redis_test_tls_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  export VEXMOR_TEST_REDIS_ADDR="127.0.0.1:$redis_test_port"
  export VEXMOR_TEST_REDIS_PASSWORD=$redis_test_password
  local joined
  joined=$(printf '127.0.0.1:%s;' "${redis_test_cluster_ports[@]}")
  export VEXMOR_TEST_REDIS_CLUSTER=${joined%;}
  export VEXMOR_TEST_REDIS_TLS_ADDR="127.0.0.1:$redis_test_tls_port"
  export VEXMOR_TEST_REDIS_TLS_CA="$redis_test_dir/ca.crt"
}

redis_test_stop() {
  [ -n "$redis_test_dir" ] || return 0
  kill "${redis_test_pids[@]}" ${redis_test_join_pid:-} 2>/dev/null || true
  wait "${redis_test_pids[@]}" 2>/dev/null || true
  rm -rf "$redis_test_dir"
}
