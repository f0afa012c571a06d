#!/usr/bin/env bash
# Builds the fuzz tree (clang-14, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each fuzz target (corvane's, the platform layers' and the application's) for a bounded
# time over its committed corpus. New inputs go to a
# scratch folder, so the committed corpus stays as it is. Usage: corvane/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
tree=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARSH_FUZZ=ON -DQUILLMARSH_BUILD_APP=OFF -DQUILLMARSH_BUILD_BENCH=OFF >/dev/null
cmake --build "$tree" --target corvane_grammar_fuzz corvane_message_fuzz corvane_ua_fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local target=$1 corpus=$2
  mkdir -p "$scratch/$target"
  echo "fuzz: $target for ${seconds}s"
  "$tree/${3:-corvane/fuzz}/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${4:-4096}" -print_final_stats=1 -artifact_prefix="$scratch/" \
    "$scratch/$target" "$corpus" 2>&1 | tail -n 25 || {
      echo "fuzz: $target found a problem; the input is kept under $tree/fuzz-artifacts"
      mkdir -p "$tree/fuzz-artifacts"
      cp "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$tree/fuzz-artifacts/" 2>/dev/null || true
      return 1
    }
}

run_target corvane_grammar_fuzz corvane/fuzz/corpus/grammar
run_target corvane_message_fuzz corvane/fuzz/corpus/message
run_target corvane_ua_fuzz corvane/fuzz/corpus/ua

# The application's phone-link parser (Qt Core only, built in the same tree).
cmake --build "$tree" --target phone_link_fuzz
run_target phone_link_fuzz app/fuzz/corpus/phone_link app/fuzz

# The cloud directory's document decoding, contact model and number rules.
cmake --build "$tree" --target cloud_contact_fuzz
run_target cloud_contact_fuzz app/fuzz/corpus/cloud_contact app/fuzz

# The presence tracker's reading of dialog-info NOTIFY bodies.
cmake --build "$tree" --target dialog_info_fuzz
run_target dialog_info_fuzz app/fuzz/corpus/dialog_info app/fuzz

# The platform layers: a peer's SDP, and a server's HTTP answer (framing, inflating, limits).
cmake --build "$tree" --target sdp_fuzz http_wire_fuzz
run_target sdp_fuzz platform/fuzz/corpus/sdp platform/fuzz 16384
run_target http_wire_fuzz platform/fuzz/corpus/http_wire platform/fuzz 16384

# The log redactor (crash-free, and linear in time up to its 64 KiB input cap: short inputs are
# also timed repeated to that size), and the
# queue-events socket's frames.
cmake --build "$tree" --target log_redactor_fuzz queue_frame_fuzz
run_target log_redactor_fuzz app/fuzz/corpus/log_redactor app/fuzz 8192
run_target queue_frame_fuzz app/fuzz/corpus/queue_frame app/fuzz

# A received NOTIFY as the voice service reads its dialog-info and message-summary bodies.
cmake --build "$tree" --target voice_notify_fuzz
run_target voice_notify_fuzz app/fuzz/corpus/voice_notify app/fuzz
