#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   run one target (default 60 s)
#   scripts/fuzz.sh --all SECONDS      run every target for SECONDS each
#   scripts/fuzz.sh --list             name the targets
#
# Each run starts from the seeds in fuzz/corpus/TARGET (with fuzz/dict/TARGET.dict when there
# is one) and keeps what it finds new in build-fuzz/corpus/TARGET. A crash, a leak, a
# sanitizer report, an input that runs longer than FUZZ_TIMEOUT seconds (default 10) or one that
# takes more than FUZZ_RSS_MB of memory (default 2048) fails the run; the input that did it is
# left in build-fuzz/artifacts/TARGET/. FUZZ_SEED fixes libFuzzer's random seed (default: a new
# one each run), so that a run can be repeated input for input.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
TARGETS=(script_fuzzer h264_stream_fuzzer h264_parts_fuzzer mp4_audio_fuzzer wav_fuzzer ini_fuzzer
  progress_fuzzer batch_line_fuzzer cli_options_fuzzer)

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTESSAVEL_FUZZ=ON -DTESSAVEL_TESTS=OFF >/dev/null
  fi
  nice cmake --build "$BUILD" -j"$(nproc)" --target "$@" >/dev/null
}

run() {
  local target=$1 seconds=$2
  local corpus=$BUILD/corpus/$target artifacts=$BUILD/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}"
    -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -max_len="${FUZZ_MAX_LEN:-65536}"
    -artifact_prefix="$artifacts/" -print_final_stats=1 -seed="${FUZZ_SEED:-0}")
  if [ -f "$ROOT/fuzz/dict/$target.dict" ]; then
    args+=(-dict="$ROOT/fuzz/dict/$target.dict")
  fi
  local seeds=()
  if [ -d "$ROOT/fuzz/corpus/$target" ]; then
    seeds=("$ROOT/fuzz/corpus/$target")
  fi
  echo "== $target: ${seconds}s"
  local log=$BUILD/$target.log
  # Leaks are found by LeakSanitizer at the end of each input (libFuzzer's -detect_leaks).
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1" \
    nice "$BUILD/fuzz/$target" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== $target FAILED (log: $log)"
    return 1
  fi
  # Executions, speed and coverage reached.
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::peak_rss_mb' "$log" |
    tr '\n' ' '
  grep -E '#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED).*cov:' "$log" | tail -n 1 |
    sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/'
}

case "${1:-}" in
  "" | -h | --help) usage ;;
  --list) printf '%s\n' "${TARGETS[@]}" ;;
  --all)
    seconds=${2:?"--all needs SECONDS"}
    build fuzz
    failed=()
    for t in "${TARGETS[@]}"; do
      run "$t" "$seconds" || failed+=("$t")
    done
    if ((${#failed[@]})); then
      echo "fuzzing failed: ${failed[*]}"
      exit 1
    fi
    ;;
  *)
    target=${1%_fuzzer}_fuzzer  # "script" and "script_fuzzer" name the same target
    seconds=${2:-60}
    if [[ ! " ${TARGETS[*]} " == *" $target "* ]]; then
      echo "unknown target $target; targets: ${TARGETS[*]}" >&2
      exit 2
    fi
    build "$target"
    run "$target" "$seconds"
    ;;
esac
