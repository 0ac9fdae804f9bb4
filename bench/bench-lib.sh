# Helpers for the benchmark scripts (sourced). Servers started here are
# stopped when the script exits.
#
#   start_server <command...>  runs a server that prints "port <n>"; sets $port
#   start_zyrd <build-dir> <log>  runs the daemon (under the root in
#                                $ZYRD_ROOT, which scripts/local-env.sh set
#                                up) on a free port, its standard error in
#                                log; sets $port and $zyrd_pid
#   start_nginx <dir> <body>     runs nginx from a configuration written to
#                                dir, answering every POST to /api with the
#                                fixed JSON body; sets $port and $nginx_pid
#                                (the master; its workers are its children)
#   stop_pid <pid>               stops one process started here, at once
#   measure <profile> <label> <url> [lua]
#                                runs wrk once against url with the settings
#                                of profile (below), prints one line with
#                                requests per second and latency percentiles;
#                                sets $rate, $p50_us, $p99_us (empty when no
#                                answer came), $requests (answers), $timeouts
#                                (answers later than the time-out, which the
#                                percentiles leave out) and, with
#                                bench/counted-call.lua, $sent (calls sent).
#                                With BENCH_CPU_PIDS set (pids of the server's
#                                processes), the line also shows the CPU time
#                                those processes and their children spent per
#                                answer over the run, and $cpu_us holds it
#   cpu_ticks <pid...>           clock ticks of user and system time the
#                                processes and their live children have used
#   load_average                 prints the core count and the 1-minute load
#   ratio <a> <b>                prints a / b with two decimals, or "-"
#
# Every wrk setting is here. Environment overrides:
#   BENCH_SECONDS (8)         length of each rate and latency run
#   BENCH_CONNECTIONS (16)    connections of the rate and latency runs
#   BENCH_THREADS (2)         wrk threads of the rate runs (latency runs: 1)
#   BENCH_TIMEOUT (2)         seconds after which wrk counts a call as timed out
#   BENCH_COLD_SECONDS (5)    length of the run against a daemon just started
#   BENCH_STATUS_SECONDS (5)  length of the host status runs
#   BENCH_STATUS_CONNECTIONS (4)  connections of the host status runs
#   BENCH_STALLED_CALLS (8)   key operations left waiting on a silent key server
#   BENCH_STALLED_TIMEOUT (30)  that key server's connection time-out, seconds

bench_seconds=${BENCH_SECONDS:-8}
bench_connections=${BENCH_CONNECTIONS:-16}
bench_threads=${BENCH_THREADS:-2}
bench_timeout=${BENCH_TIMEOUT:-2}
bench_cold_seconds=${BENCH_COLD_SECONDS:-5}
bench_status_seconds=${BENCH_STATUS_SECONDS:-5}
bench_status_connections=${BENCH_STATUS_CONNECTIONS:-4}
bench_stalled_calls=${BENCH_STALLED_CALLS:-8}
bench_stalled_timeout=${BENCH_STALLED_TIMEOUT:-30}

# wrk profiles: "threads connections seconds".
#   rate    throughput with the machine fully loaded
#   tail    latency under the same number of connections, one wrk thread so
#           that wrk itself takes one core at most
#   single  one call at a time: the latency of a call alone
#   cold    a daemon hammered from its first second
#   status  the host status call, a few callers
declare -A bench_profiles=(
  [rate]="$bench_threads $bench_connections $bench_seconds"
  [tail]="1 $bench_connections $bench_seconds"
  [single]="1 1 $bench_seconds"
  [cold]="$bench_threads $bench_connections $bench_cold_seconds"
  [status]="1 $bench_status_connections $bench_status_seconds"
)

bench_pids=()

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap bench_cleanup EXIT

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_server() {
  local out
  out=$(mktemp)
  "$@" >"$out" &
  bench_pids+=($!)
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^port //p' "$out")
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  rm -f "$out"
  [[ -n "$port" ]] || { echo "bench: $1 did not start" >&2; exit 1; }
}

start_zyrd() {
  local log=$2
  : >"$log"  # there before the first look, however late the daemon starts
  ZYRD_HTTP_PORT=0 "$1/zyrd" 2>>"$log" &
  zyrd_pid=$!
  bench_pids+=("$zyrd_pid")
  port=
  # Polled often: the cold-start run begins as soon as the port is known.
  for _ in $(seq 2000); do
    port=$(sed -n 's/.*HTTP endpoint listening on TCP port \([0-9]*\).*/\1/p' "$log")
    [[ -n "$port" ]] && break
    kill -0 "$zyrd_pid" 2>/dev/null || break
    sleep 0.01
  done
  [[ -n "$port" ]] || { cat "$log" >&2; echo "bench: zyrd did not start" >&2; exit 1; }
}

start_nginx() {
  local dir=$1 body=$2 pid
  mkdir -p "$dir"
  port=$(/usr/bin/python3 -c \
    'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # A master in the foreground with one worker per core (auto): the daemon
  # serves on every core too (one HTTP worker per core), so the
  # yardstick may use them all. The script holds the master's pid; stopping
  # the master stops its workers before it exits. Every path is in dir
  # (nginx -p dir), none needs root. Connections stay open for as many calls
  # as the client sends, as they do with the daemon.
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_timeout 75s;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$port;
    location = /api {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
  nginx -q -t -p "$dir" -c "$dir/nginx.conf" -e stderr ||
    { echo "bench: nginx refused its configuration" >&2; exit 1; }
  nginx -p "$dir" -c "$dir/nginx.conf" -e stderr 2>>"$dir/error.log" &
  pid=$!
  nginx_pid=$pid
  bench_pids+=("$pid")
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/error.log" >&2
  echo "bench: nginx did not start" >&2
  exit 1
}

# wrk's latency figures ("512.00us", "1.20ms", "2.00s") in microseconds.
bench_us() {
  awk -v t="$1" 'BEGIN {
    n = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1e6
    else if (u == "m") f = 6e7; else f = 1
    printf "%.0f", n * f
  }'
}

# Microseconds as a short figure with its unit.
bench_time() {
  [[ -n "$1" ]] || { echo "-"; return; }
  awk -v u="$1" 'BEGIN {
    if (u >= 1e6) printf "%.2fs", u / 1e6
    else if (u >= 1000) printf "%.2fms", u / 1000
    else printf "%dus", u
  }'
}

# A process's user and system time is in fields 14 and 15 of its stat line,
# counted after the command name, which may hold spaces, in parentheses.
cpu_ticks() {
  local total=0 p child fields
  for p in "$@"; do
    for child in "$p" $(pgrep -P "$p" || true); do
      fields=$(sed 's/.*) //' "/proc/$child/stat" 2>/dev/null) || continue
      read -r -a fields <<<"$fields"
      total=$((total + fields[11] + fields[12]))
    done
  done
  echo "$total"
}

measure() {
  local profile=$1 label=$2 url=$3 script=${4:-bench/key-op.lua} out threads connections seconds
  local ticks_before='' cpu=''
  read -r threads connections seconds <<<"${bench_profiles[$profile]}"
  # shellcheck disable=SC2086 # a list of pids
  [[ -n "${BENCH_CPU_PIDS:-}" ]] && ticks_before=$(cpu_ticks $BENCH_CPU_PIDS)
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout "${bench_timeout}s" \
    --latency -s "$script" "$url")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  timeouts=$(awk '/Socket errors:/ {print $NF}' <<<"$out")
  timeouts=${timeouts:-0}
  sent=$(awk '/^bench-sent / {print $2}' <<<"$out")
  p50_us='' p99_us=''
  requests=${requests:-0}
  if ((requests > 0)); then
    p50_us=$(bench_us "$(awk '/^ +50%/ {print $2}' <<<"$out")")
    p99_us=$(bench_us "$(awk '/^ +99%/ {print $2}' <<<"$out")")
  fi
  cpu_us=''
  if [[ -n "$ticks_before" ]] && ((requests > 0)); then
    # shellcheck disable=SC2086
    cpu_us=$(awk -v t=$(($(cpu_ticks $BENCH_CPU_PIDS) - ticks_before)) -v hz="$(getconf CLK_TCK)" \
      -v n="$requests" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
    cpu="  cpu ${cpu_us}us/req"
  fi
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "  %s", $0}' <<<"$out")
  printf '%-34s %-15s %10s req/s  p50 %-9s p99 %-9s%s%s\n' "$label" \
    "-t$threads -c$connections ${seconds}s" "$rate" "$(bench_time "$p50_us")" \
    "$(bench_time "$p99_us")" "$cpu" "$errors"
}

load_average() {
  echo "$(nproc) cores, load average (1 min) $(cut -d' ' -f1 /proc/loadavg)"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b}'
}
