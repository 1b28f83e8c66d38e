#!/usr/bin/env bash
# Runs each harness for a number of seconds over its corpus, starting from
# seeds the engine writes itself. The corpus grows across runs in
# <build>/corpus; a crashing input lands in <build>/artifacts.
# Usage: fuzz/run.sh <build directory> <seconds per harness>
set -euo pipefail
build=$1
seconds=$2

# Stack traces of a finding need llvm-symbolizer, named explicitly: the
# sanitizer runtime does not find it on PATH by itself here.
symbolizer=$(command -v /usr/lib/llvm-19/bin/llvm-symbolizer llvm-symbolizer | head -n 1 || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi

rm -rf "$build/seeds"
"$build/fuzz/write_seeds" "$build/seeds"
mkdir -p "$build/artifacts"
for harness in graph legacy store; do
  mkdir -p "$build/corpus/$harness"
  log="$build/$harness.log"
  echo "fuzz: $harness for ${seconds}s"
  if ! "$build/fuzz/${harness}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$harness-" \
      "$build/corpus/$harness" "$build/seeds/$harness" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $harness failed; the input is in $build/artifacts" >&2
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" "$log"
done
