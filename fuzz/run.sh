#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its seed and regression
# corpus in fuzz/corpus/<target>/. Stops with a failure at the first finding;
# the input that caused it is left in <out>/findings/ (add it to the corpus
# once its cause is fixed, so that every later run replays it).
#
# Usage: fuzz/run.sh [seconds per target] [target...]
#   FUZZ_OUT: where the build, the grown corpora, logs and findings go (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_decode frame_reader http_handshake)
out=${FUZZ_OUT:-build/fuzz}

cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" >/dev/null

# Inputs long enough for the deepest nesting the decoder takes (the seeds
# hold 10000 and 10001 levels) and for frames with two-byte lengths.
declare -A max_len=([json_decode]=24576 [frame_reader]=65536 [http_handshake]=8192)

for target in "${targets[@]}"; do
  grown="$out/corpus/$target"
  mkdir -p "$grown" "$out/findings"
  log="$out/$target.log"
  echo "== fuzz $target for ${seconds}s"
  if ! "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
      "$grown" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $target: FINDING, see $out/findings/ and $log"
    exit 1
  fi
  # libFuzzer's own summary: executions, coverage (cov: edges, ft: features), corpus size.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
done
