#!/usr/bin/env bash
# Coverage-guided fuzzing, every target at once for SECONDS seconds (first argument, default 600):
# libFuzzer on the stat descriptors and on geometry input into both processors (the core built
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer), atheris on read_window results.
# Installs clang and atheris on first use. A target that crashes is restarted until the time is
# up; crash inputs are kept in build/fuzz/crashes/<target>/, the grown corpus in
# build/fuzz/corpus/<target>/. Ends with one line of figures per target.
set -euo pipefail

seconds=${1:-600}
jobs=${JOBS:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
venv=$root/.venv
cd "$root"

if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev >/dev/null
fi
if ! "$venv/bin/python" -c "import atheris" 2>/dev/null; then
  # 2.3 is the last release that runs on Python 3.10; it builds against clang's libFuzzer.
  CLANG_BIN=$(command -v clang-14) "$venv/bin/python" -m pip install --quiet "atheris==2.3.0"
fi

"$venv/bin/cmake" -S fuzz -B "$out/cpp" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_PREFIX_PATH="$(cat build/geos-prefix)" >/dev/null
"$venv/bin/cmake" --build "$out/cpp" -j "$jobs" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz NAME SEED_DIR COMMAND...: runs COMMAND (a libFuzzer command line) until the deadline.
fuzz() {
  local name=$1 seeds=$2
  shift 2
  local corpus=$out/corpus/$name crashes=$out/crashes/$name log=$out/$name.log
  mkdir -p "$corpus" "$crashes"
  : >"$log"
  local deadline=$((SECONDS + seconds)) runs=0
  while [ $((deadline - SECONDS)) -gt 0 ]; do
    runs=$((runs + 1))
    local started=$SECONDS
    "$@" -max_total_time=$((deadline - SECONDS)) -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus" "$seeds" >>"$log" 2>&1 || true
    # A run that ends at once without a crash input could not start: stop rather than spin.
    if [ $((SECONDS - started)) -lt 2 ] && ! grep -q 'Test unit written' <(tail -5 "$log"); then
      echo "$name: could not start; see $log"
      return
    fi
  done
  local execs cov ft found
  execs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$crashes" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  echo "$name: ${execs} executions in ${seconds} s, coverage ${cov:-0} edges (${ft:-0} features), corpus $(ls "$corpus" | wc -l), crashes $found ($runs runs; log $log)"
}

fuzz descriptor fuzz/corpus/descriptor "$out/cpp/descriptor_fuzz" >"$out/descriptor.summary" &
fuzz geometry fuzz/corpus/geometry "$out/cpp/geometry_fuzz" >"$out/geometry.summary" &
fuzz read_window fuzz/corpus/read_window "$venv/bin/python" fuzz/read_window_fuzz.py >"$out/read_window.summary" &
wait
cat "$out/descriptor.summary" "$out/geometry.summary" "$out/read_window.summary"
