#!/usr/bin/env bash
# Build the fuzz targets, replay their seeds and past findings, then fuzz
# each target for a while. Exits non-zero on any finding.
#
#   fuzz/run.sh [seconds per target (default 20)] [build dir (default build-fuzz)]
#   FUZZ_TARGETS="server operator" fuzz/run.sh 60     # only some targets
#   FUZZ_SECONDS=0 fuzz/run.sh                        # replay only
#   FUZZ_COVERAGE=1 fuzz/run.sh 60                    # then line coverage
#   FUZZ_JOBS=1 fuzz/run.sh                           # one target at a time (default: one per core)
#
# With FUZZ_COVERAGE=1 the targets are built again for llvm-cov in
# <build dir>/cov, every corpus is replayed there, and the coverage of
# src/server is printed per target, then that of src/server and src/shell
# for all targets together (the screens, the loop and the sockets are outside
# the targets' reach by design: the targets call the handlers directly).
#
# A finding is written to <build dir>/artifacts/<target>/; once the bug is
# fixed, keep the input in fuzz/findings/<target>/ so every run replays it.
# Inputs that reached new code go to <build dir>/corpus/<target>/, which
# later runs start from; fuzz/corpus/<target>/ keeps only the hand-made seeds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
secs=${1:-${FUZZ_SECONDS:-20}}
build=${2:-$root/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
targets=${FUZZ_TARGETS:-server locks_file islocked operator web}
cxx=${CXX:-clang++}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
fi
cmake --build "$build"

# Findings are crashes: stop at the first, keep going on leaks too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
fuzzing=()
for t in $targets; do
  seeds=$here/corpus/$t
  findings=$here/findings/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$build/corpus/$t" "$artifacts" "$findings"
  dict=()
  [[ -f $here/$t.dict ]] && dict=(-dict="$here/$t.dict")

  echo "== $t: replaying seeds and past findings"
  if ! "$build/fuzz_$t" -runs=0 "${dict[@]}" -artifact_prefix="$artifacts/" "$seeds" "$findings" \
      > "$build/$t.replay.log" 2>&1; then
    tail -n 40 "$build/$t.replay.log"
    echo "!! $t: a seed or a past finding fails (log: $build/$t.replay.log)"
    status=1
    continue
  fi
  fuzzing+=("$t")
done

# Fuzz one target; its verdict goes to $build/$t.verdict.
fuzz_one() {
  local t=$1 dict=()
  [[ -f $here/$t.dict ]] && dict=(-dict="$here/$t.dict")
  # The first corpus directory takes the new inputs; the seeds are only read.
  if "$build/fuzz_$t" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "$here/corpus/$t" "$here/findings/$t" \
      > "$build/$t.fuzz.log" 2>&1; then
    echo ok >"$build/$t.verdict"
  else
    echo finding >"$build/$t.verdict"
  fi
}

# The targets are fuzzed side by side, as many at once as there are cores
# (FUZZ_JOBS), each for the same time as alone.
if (( secs > 0 )); then
  jobs_most=${FUZZ_JOBS:-$(nproc)}
  running=0
  for t in "${fuzzing[@]}"; do
    echo "== $t: fuzzing for ${secs}s"
    rm -f "$build/$t.verdict"
    fuzz_one "$t" &
    running=$((running + 1))
    if (( running >= jobs_most )); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  for t in "${fuzzing[@]}"; do
    if [[ "$(cat "$build/$t.verdict" 2>/dev/null)" != ok ]]; then
      tail -n 60 "$build/$t.fuzz.log"
      echo "!! $t: finding in $build/artifacts/$t (log: $build/$t.fuzz.log)"
      status=1
      continue
    fi
    echo "== $t:"
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$t.fuzz.log" || true
  done
fi

coverage() {
  local cov=$build/cov profiles=() objects=()
  if [[ ! -f "$cov/build.ninja" ]]; then
    cmake -S "$here" -B "$cov" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVX_FUZZ_COVERAGE=ON >/dev/null
  fi
  cmake --build "$cov"
  local profdata=${LLVM_PROFDATA:-llvm-profdata} llvmcov=${LLVM_COV:-llvm-cov}
  for t in $targets; do
    rm -f "$cov/$t.profraw"
    LLVM_PROFILE_FILE="$cov/$t.profraw" "$cov/fuzz_$t" -runs=0 \
      "$build/corpus/$t" "$here/corpus/$t" "$here/findings/$t" > "$cov/$t.log" 2>&1 || true
    "$profdata" merge -sparse "$cov/$t.profraw" -o "$cov/$t.profdata"
    echo "== $t: coverage of src/server"
    "$llvmcov" report "$cov/fuzz_$t" -instr-profile="$cov/$t.profdata" "$root/src/server" \
      | awk 'NR == 1 || /^TOTAL/'
    profiles+=("$cov/$t.profraw")
    objects+=(-object "$cov/fuzz_$t")
  done
  "$profdata" merge -sparse "${profiles[@]}" -o "$cov/all.profdata"
  echo "== all targets together"
  # Inline functions of shared headers differ between the targets; llvm-cov
  # warns about them and counts them once.
  "$llvmcov" report "${objects[@]:1}" -instr-profile="$cov/all.profdata" "$root/src/server" "$root/src/shell" \
    2> >(grep -v 'mismatched data' >&2)
}

if [[ ${FUZZ_COVERAGE:-0} != 0 ]]; then
  coverage
fi

if (( status )); then
  echo "FAILED: see the logs above"
else
  echo "OK: no findings"
fi
exit $status
