#!/bin/bash
# The HTTP layer under load, end to end: a zyld in the control role (plain
# HTTP, token and role checks against the local identity provider) serving
#   api   GET /api/v1/project/projectCloud with a valid bearer token: the
#         checks pass (one key-set fetch from the provider) and the route
#         answers its "Bad request" record (no body, no script run);
#   home  GET / (home.html from the working directory).
# Each runs under wrk (-t2, ZYL_BENCH_CONNS connections, ZYL_BENCH_SECONDS
# seconds); one line per run: requests/s and the 50th and 99th percentile.
#
#   bench/http/run.sh [build-dir]       (default: build)
#   ZYL_BENCH_ZYLD=path                 another zyld binary (A/B runs)
#   ZYL_BENCH_CONNS=32  ZYL_BENCH_SECONDS=10
#
# Needs zyld and zylidp in the build tree and wrk (scripts/setup-bench.sh).
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/lib/common.sh"
build="$(build_dir "${1:-}")"
zyld="${ZYL_BENCH_ZYLD:-$build/cmd/server/zyld}"
idp="$build/tools/zylidp/zylidp"
conns="${ZYL_BENCH_CONNS:-32}"
secs="${ZYL_BENCH_SECONDS:-10}"
need_built "$zyld" "$idp"
command -v wrk >/dev/null || { echo "missing wrk (scripts/setup-bench.sh)" >&2; exit 1; }

work="$(mktemp -d /tmp/zylhttpbench.XXXXXX)"
pids=""
trap cleanup EXIT

waitfile() {
  for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  exit 1
}

aud="https://zyld.bench/api/v1"
ns="https://zyld.bench"
"$idp" serve --dir "$work/idp" --port-file "$work/idp.port" >"$work/idp.log" 2>&1 &
pids="$pids $!"
waitfile "$work/idp.port"
waitfile "$work/idp/issuer"
token="$("$idp" mint --dir "$work/idp" --aud "$aud" --namespace "$ns" --sub "auth0|bench" --role viewer)"

mkdir -p "$work/zyld"
cp "$root/cmd/server/auth_model.conf" "$root/cmd/server/policy.csv" "$work/zyld/"
head -c 4096 /dev/zero | tr '\0' 'x' | sed '1s/^/<html><body>/' >"$work/zyld/home.html"
port="$(free_port)"
(cd "$work/zyld" && exec env -i PATH=/usr/bin:/bin HOME="$work/zyld" \
  ZYLVANTA_AUTH_ISSUER="$(cat "$work/idp/issuer")" ZYLVANTA_AUTH_AUDIENCE="$aud" \
  ZYLVANTA_AUTH_NAMESPACE="$ns" ZYLVANTA_AUTH_CA_FILE="$work/idp/ca.pem" \
  "$zyld" --control --url 127.0.0.1 --port "$port" >"$work/zyld.log" 2>&1) &
pids="$pids $!"
base="http://127.0.0.1:$port"
for _ in $(seq 200); do curl -s -o /dev/null "$base/" && break; sleep 0.05; done
code="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/v1/project/projectCloud")"
[ "$code" = 200 ] || { echo "the checked request answered $code, not 200" >&2; cat "$work/zyld.log" >&2; exit 1; }

run() {
  local name="$1"; shift
  local out
  out="$(wrk -t2 -c"$conns" -d"${secs}s" --latency "$@")"
  local rps p50 p99
  rps="$(echo "$out" | awk '/^Requests\/sec/ {print $2}')"
  p50="$(echo "$out" | awk '$1 == "50%" {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {print $2}')"
  printf '%-5s %10s req/s  p50 %8s  p99 %8s\n' "$name" "$rps" "$p50" "$p99"
  if echo "$out" | grep -q "Non-2xx or 3xx"; then
    [ "$name" = api ] || { echo "$out" >&2; exit 1; }
  fi
}
run api -H "Authorization: Bearer $token" "$base/api/v1/project/projectCloud"
run home "$base/"
