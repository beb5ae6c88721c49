#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them:
#   1. tavmtl_bench: the library against a raw-socket baseline on the same
#      loopback server, then the table of figures with baselines and ratios,
#      each as the median [min, max] of its rounds; an idle run, then a busy
#      run with one spinning process per usable CPU started by the benchmark;
#   2. tavmtl_bench_cost: heap blocks and platform calls per request, system
#      calls per getConfig exchange (strace -c -f) and those of the request
#      lock alone, and what-if timings of cheaper platform services.
#
#   scripts/bench.sh [--idle | --busy] [tavmtl_bench flags, e.g. --rounds=3]
#
# --idle or --busy runs only that mode's figures (default: both, idle first).
# TAVMTL_BENCH_LOAD=idle|busy|both does the same from the environment.
# TAVMTL_BENCH_BUILD names the build directory (default build/bench).
set -euo pipefail

modes=${TAVMTL_BENCH_LOAD:-both}
flags=()
for a in "$@"; do
  case $a in
    --idle) modes=idle ;;
    --busy) modes=busy ;;
    *) flags+=("$a") ;;
  esac
done
case $modes in
  idle | busy | both) ;;
  *) echo "bench.sh: TAVMTL_BENCH_LOAD is idle, busy or both, not '$modes'" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVMTL_BENCH_BUILD:-$root/build/bench}
bin=$build/bench

# What the benchmarks build with, installed when missing (apt, no prompt).
source "$root/scripts/lib/packages.sh"
tavmtl_install_missing cmake ninja-build g++ libbenchmark-dev googletest libgtest-dev strace

# The cost counter needs the static library flavour, built with the tests,
# whose configuration wants the GoogleTest sources.
tests=OFF
if [ -d /usr/src/googletest ]; then tests=ON; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVMTL_BUILD_BENCH=ON -DTAVMTL_BUILD_TESTS=$tests -DTAVMTL_BUILD_TOOLS=OFF >/dev/null
targets=(tavmtl_bench)
if [ $tests = ON ]; then targets+=(tavmtl_bench_cost); fi
cmake --build "$build" -j4 --target "${targets[@]}"

tmp=$(mktemp -d)
server=
# The server ends by the kill, so its status is never a failure of the run;
# the run's own status stays the script's.
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
cleanup() {
  stop_server
  rm -rf "$tmp"
}
trap cleanup EXIT
# The request lock is shared by every process of the user; a lock folder of
# the run's own keeps other programs of the user out of the figures.
mkdir -m 700 "$tmp/runtime"
export XDG_RUNTIME_DIR=$tmp/runtime
echo "== Request lock: private to this run ($XDG_RUNTIME_DIR)"

run_figures() {
  echo
  echo "== Figures, $1 run (median [min, max] of the rounds; library and baseline alternate)"
  "$bin/tavmtl_bench" --benchmark_color=false "${@:2}" "${flags[@]}"
}
[ "$modes" = busy ] || run_figures idle
[ "$modes" = idle ] || run_figures busy --busy

if [ ! -x "$bin/tavmtl_bench_cost" ]; then
  echo "== Cost of the success path: skipped (no GoogleTest sources, no static build)"
  exit 0
fi

# The server prints its addresses once it listens; it has 60 s for that on
# however busy a machine, and a server that ends first has failed.
"$bin/tavmtl_bench" --serve >"$tmp/serve" &
server=$!
for _ in $(seq 600); do
  [ -s "$tmp/serve" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! read -r X Y B <"$tmp/serve"; then
  echo "bench.sh: the benchmark server did not start" >&2
  exit 1
fi

echo
echo "== Cost of the success path: platform calls per request (counted through the platform table)"
"$bin/tavmtl_bench_cost" count "$X" "$Y" "$B" 2000

if command -v strace >/dev/null; then
  n=20000
  strace -f -c -o "$tmp/connect-only" "$bin/tavmtl_bench_cost" exchanges "$X" "$Y" "$B" 0
  strace -f -c -o "$tmp/exchanges" "$bin/tavmtl_bench_cost" exchanges "$X" "$Y" "$B" $n
  echo
  echo "== System calls per getConfig exchange (strace -c -f, $n exchanges less a connect-only run)"
  # strace -c rows: % time, seconds, usecs/call, calls, [errors], syscall.
  awk -v n=$n '
    FNR == 1 { file++ }
    $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[file, $NF] = $4; names[$NF] = 1 }
    END {
      for (s in names) {
        d = (calls[2, s] - calls[1, s]) / n
        if (d >= 0.01) { printf "%-12s %6.2f\n", s, d; total += d }
      }
      printf "%-12s %6.2f\n", "total", total
    }' "$tmp/connect-only" "$tmp/exchanges" | sort -k2 -nr

  n=2000
  strace -f -qq -o "$tmp/lock" "$bin/tavmtl_bench_cost" lock "$X" "$Y" "$B" $n
  echo
  echo "== System calls of the request lock when free, per request ($n getConfig, strace -f)"
  # The calls each thread makes between the cost program's markers around
  # every take and release of the lock.
  awk -v n=$n '
    $1 ~ /^[0-9]+$/ { pid = $1; $1 = "" } { sub(/^ +/, "") }
    /^write\(-1, "tavmtl-lock-in"/ { inside[pid] = 1; next }
    /^write\(-1, "tavmtl-lock-out"/ { inside[pid] = 0; next }
    inside[pid] && !/^<\.\.\./ { name = $0; sub(/\(.*/, "", name); calls[name]++; total++ }
    END {
      for (s in calls) printf "%-12s %6.2f\n", s, calls[s] / n
      per = total / n
      printf "%-12s %6.2f   target <= 3: %s\n", "total", per, per <= 3 ? "met" : "NOT met"
    }' "$tmp/lock"
else
  echo "== System calls per getConfig exchange: skipped (strace not available)"
fi

echo
echo "== What if: the same requests with cheaper platform services (median of 7 rounds)"
"$bin/tavmtl_bench_cost" whatif "$X" "$Y" "$B" 7
