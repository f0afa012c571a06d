#!/usr/bin/env bash
# Builds the fuzz tree (clang-14, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each fuzz target (corvane's, the platform layers' and the application's) for a bounded
# time over its committed corpus, as many side by side as there are cores. New inputs go to a
# scratch folder, so the committed corpus stays as it is. Usage: corvane/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
tree=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARSH_FUZZ=ON -DQUILLMARSH_BUILD_APP=OFF -DQUILLMARSH_BUILD_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
# Every target, its corpus, its build folder and its longest input.
targets=(
  "corvane_grammar_fuzz corvane/fuzz/corpus/grammar corvane/fuzz 4096"
  "corvane_message_fuzz corvane/fuzz/corpus/message corvane/fuzz 4096"
  "corvane_ua_fuzz corvane/fuzz/corpus/ua corvane/fuzz 4096"
  # The application's phone-link parser (Qt Core only, built in the same tree).
  "phone_link_fuzz app/fuzz/corpus/phone_link app/fuzz 4096"
  # The cloud directory's document decoding, contact model and number rules.
  "cloud_contact_fuzz app/fuzz/corpus/cloud_contact app/fuzz 4096"
  # The presence tracker's reading of dialog-info NOTIFY bodies.
  "dialog_info_fuzz app/fuzz/corpus/dialog_info app/fuzz 4096"
  # The platform layers: a peer's SDP, and a server's HTTP answer (framing, inflating, limits).
  "sdp_fuzz platform/fuzz/corpus/sdp platform/fuzz 16384"
  "http_wire_fuzz platform/fuzz/corpus/http_wire platform/fuzz 16384"
  # The log redactor (crash-free, and linear in time up to its 64 KiB input cap: short inputs are
  # also timed repeated to that size), and the queue-events socket's frames.
  "log_redactor_fuzz app/fuzz/corpus/log_redactor app/fuzz 8192"
  "queue_frame_fuzz app/fuzz/corpus/queue_frame app/fuzz 4096"
  # A received NOTIFY as the voice service reads its dialog-info and message-summary bodies.
  "voice_notify_fuzz app/fuzz/corpus/voice_notify app/fuzz 4096"
)
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
cmake --build "$tree" --target "${names[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target's run; its output goes to its own log, printed when it ends.
run_target() {
  local target=$1 corpus=$2 folder=$3 max_len=$4
  mkdir -p "$scratch/$target" "$scratch/$target.artifacts"
  "$tree/$folder/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$scratch/$target.artifacts/" \
    "$scratch/$target" "$corpus" >"$scratch/$target.log" 2>&1
}

# The targets run side by side, one per core, each for its full time on a core of its own.
jobs=$(nproc)
declare -A pid_of=()
status=0
finish() {
  local target=$1 rc=$2
  echo "fuzz: $target for ${seconds}s"
  tail -n 25 "$scratch/$target.log"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $target found a problem; the input is kept under $tree/fuzz-artifacts"
    mkdir -p "$tree/fuzz-artifacts"
    cp "$scratch/$target.artifacts"/* "$tree/fuzz-artifacts/" 2>/dev/null || true
    status=1
  fi
}
wait_one() {
  local done_pid rc=0 target
  wait -n -p done_pid "${!pid_of[@]}" || rc=$?
  target=${pid_of[$done_pid]}
  unset "pid_of[$done_pid]"
  finish "$target" "$rc"
}
for entry in "${targets[@]}"; do
  read -r target corpus folder max_len <<<"$entry"
  while [ "${#pid_of[@]}" -ge "$jobs" ]; do wait_one; done
  run_target "$target" "$corpus" "$folder" "$max_len" &
  pid_of[$!]=$target
done
while [ "${#pid_of[@]}" -gt 0 ]; do wait_one; done
exit $status
