#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests of the
# optimised build, the same tests unoptimised under AddressSanitizer +
# UndefinedBehaviorSanitizer, the agent's concurrency tests under
# ThreadSanitizer, and each fuzz target for a bounded time over its
# checked-in corpus. Debug information is kept small: it only slows the build.
#
# Each stage prints its name when it starts and, when it ends, its wall time
# and the CPU time (user + system) its processes used; the last line gives
# the totals. Each build builds only what its stage runs. While a test stage
# leaves cores idle (tests wait on servers, timers and child processes), the
# next build runs beside it at the lowest priority, so that it takes only
# the CPU time the tests leave over; its output follows once it is done.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${TOLVEK_BUILD_DIR:-$root/build}
fuzz_seconds=${TOLVEK_FUZZ_SECONDS:-15}
jobs=$(nproc)

# Seconds with two decimals from hundredths: 12345 -> 123.45.
hundredths() { printf '%d.%02d' $(( $1 / 100 )) $(( $1 % 100 )); }
now_ms() { local t; t=$(date +%s%N); echo $(( t / 1000000 )); }
run_start_ms=$(now_ms)
clock_ticks=$(getconf CLK_TCK)
# CPU time (user + system) in hundredths of a second of the finished child
# processes of the shell process <pid>, their own children included.
children_cpu() {
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  set -- $stat
  echo $(( (${14} + ${15}) * 100 / clock_ticks ))
}
# Runs a stage's command in a subshell and leaves the CPU time of the
# subshell's children in the file <file>: a background build that ends
# meanwhile is a child of the script, not of the stage, and does not count.
stage_body() {
  local file=$1; shift
  "$@"
  children_cpu "$BASHPID" >"$file"
}

# stage <name> <command>...: runs one stage and reports what it cost.
stage() {
  local name=$1; shift
  local start_ms cpu_file cpu wall_ms
  echo "== [$(date +%T)] $name"
  start_ms=$(now_ms)
  cpu_file=$(mktemp "${TMPDIR:-/tmp}/tolvek-test-cpu.XXXXXX")
  (stage_body "$cpu_file" "$@")
  wall_ms=$(( $(now_ms) - start_ms ))
  cpu=$(<"$cpu_file")
  rm -f "$cpu_file"
  echo "== [$(date +%T)] $name: $(hundredths $(( wall_ms / 10 ))) s wall, $(hundredths "$cpu") s CPU" \
    "($(hundredths $(( cpu * 100 / 6000 ))) CPU-min)"
}

# Every build links with lld: the sanitizer build links some ninety test
# programs, each in a third of the time GNU ld takes.
link_options=-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld

release_build() {
  # Each flag set has its own folder (build/run is the node of scripts/run.sh,
  # build/release a hand build), so no build undoes another.
  # A release build pinning the test keys, so the Debian package stage packs
  # this tree's program instead of compiling another.
  # The test programs themselves compile unoptimised (TOLVEK_QUICK_TESTS):
  # they run the optimised core and app all the same. The libraries compile
  # in batches of sources (TOLVEK_UNITY, cmake/Precompiled.cmake).
  # shellcheck disable=SC2046
  bash scripts/build.sh "$build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DTOLVEK_WERROR=ON \
    -DTOLVEK_QUICK_TESTS=ON -DTOLVEK_UNITY=ON "$link_options" $(bash scripts/package-test.sh --configure-options)
}
release_tests() {
  (cd "$build/test" && bash "$root/scripts/test-env.sh" ctest -j"$jobs" --output-on-failure)
}

# Compiled by clang, in about half the time GCC takes for the same
# sanitizers; the release build is GCC's, so both compilers build every test,
# and each fails on a warning in the project's own code.
sanitizer_build() {
  CC=clang-19 CXX=clang++-19 bash scripts/build.sh "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTOLVEK_SANITIZE=ON -DTOLVEK_BENCH=OFF -DTOLVEK_PCH=ON \
    -DTOLVEK_UNITY=ON -DTOLVEK_WERROR=ON "$link_options"
}
sanitizer_tests() {
  (cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    bash "$root/scripts/test-env.sh" ctest -j"$jobs" --output-on-failure)
}

# The thread-sanitizer build holds only the concurrency tests (named in
# core/tests/CMakeLists.txt) and what they link; all of them run.
tsan_build() {
  bash scripts/build.sh "$build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DTOLVEK_TSAN=ON -DTOLVEK_BENCH=OFF -DTOLVEK_APP=OFF -DTOLVEK_PCH=ON "$link_options"
}
tsan_run() {
  local t i failed=0
  local -a pids=() programs=()
  # The programs mostly wait on their servers and threads: all at once, each
  # one's output shown whole when it is done.
  for t in "$build"/tsan/core/tests/*_test; do
    [ -x "$t" ] || continue
    (cd "$build/tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      bash "$root/scripts/test-env.sh" "$t" --gtest_brief=1) >"$t.log" 2>&1 &
    pids+=("$!")
    programs+=("$t")
  done
  [ "${#pids[@]}" -gt 0 ] || { echo "no concurrency test was built"; return 1; }
  for i in "${!pids[@]}"; do
    t=${programs[i]}
    if ! wait "${pids[i]}"; then
      failed=1
      echo "thread sanitizer: $(basename "$t") failed"
    fi
    cat "$t.log"
    rm -f "$t.log"
  done
  return "$failed"
}

tcore_determinism() {
  ASAN_OPTIONS=detect_leaks=1 bash scripts/check-tcore-determinism.sh "$build/test" "$build/asan"
}

fuzz_build() {
  CC=clang-19 CXX=clang++-19 bash scripts/build.sh "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DTOLVEK_FUZZ=ON -DTOLVEK_PCH=ON -DTOLVEK_UNITY=ON -DTOLVEK_WERROR=ON \
    "$link_options"
}
# One fuzz target over its corpus; prints its last line, or on failure its
# log, and leaves <name>.failed in the folder $fuzz_failed.
fuzz_one() {
  local target=$1 name work status=0
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  mkdir -p "fuzz/corpus/$name"
  echo "== [$(date +%T)] fuzz $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$build/fuzz/" "$work" "fuzz/corpus/$name" >"$work.log" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    echo "fuzz target $name failed ($status):"; tail -60 "$work.log"
    echo "fuzz target $name failed; the input is in $build/fuzz/"
    touch "$fuzz_failed/$name.failed"
  else
    echo "fuzz $name: $(tail -1 "$work.log")"
  fi
  rm -rf "$work" "$work.log"
}
# The targets run side by side, one per core.
fuzz_run() {
  local target ran=0
  fuzz_failed=$(mktemp -d)
  for target in "$build"/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    ran=$((ran + 1))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$target" &
  done
  wait
  if [ "$ran" = 0 ]; then
    echo "no fuzz target was built"
    rm -rf "$fuzz_failed"
    return 1
  fi
  if [ -n "$(ls "$fuzz_failed")" ]; then
    echo "fuzzing failed: $(ls "$fuzz_failed" | sed 's/\.failed$//' | tr '\n' ' ')"
    rm -rf "$fuzz_failed"
    return 1
  fi
  rm -rf "$fuzz_failed"
}

# The Debian package: built from the release test tree, installed, started,
# updated and removed.
package_test() {
  bash scripts/package-test.sh "$build/test"
}

# A minimal Debian 12 made with debootstrap installs what the tree needs and
# builds and tests the front end there as a plain user. Mostly downloads and
# package installs: it runs beside the other stages.
fresh_debian_stage() {
  stage "fresh Debian 12: install-deps.sh, then ui.sh test as a plain user" bash scripts/fresh-debian-test.sh
}

# The fresh Debian 12 stage runs every front end test (as root, where it
# runs), all but the one that needs the node's own diagnostics tool, which
# only this tree's build has: that one runs here, the rest only without it.
ui_check() {
  if [ "$(id -u)" = 0 ]; then
    (cd ui && TZ=UTC TOLVEK_DIAG_TOOL="$build/test/core/tests/tolvek_diag" \
      npx vitest run --reporter=dot tests/diagnosticsModel.test.ts)
  else
    TOLVEK_DIAG_TOOL="$build/test/core/tests/tolvek_diag" TOLVEK_PAGE_POLICY="$build/test/app/page-policy.txt" \
      bash scripts/ui.sh check
  fi
}

asan_build_stage() { stage "build (address + undefined behaviour sanitizers)" sanitizer_build; }
tsan_build_stage() { stage "build (thread sanitizer: the agent's concurrency tests)" tsan_build; }
fuzz_build_stage() { stage "build (fuzz targets)" fuzz_build; }
have_fuzz=false
if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then have_fuzz=true; fi

# test.sh --run <function>: one of the functions above (a background build).
if [ "${1:-}" = --run ]; then
  "$2"
  exit
fi

# A stage in the background at the lowest priority, in a process group of its
# own: bg_start <slot> <function>. Each slot holds one at a time: "build" for
# the next build, "side" for a stage that runs beside the whole run. bg_join
# <slot> waits for it, prints its output and fails as it failed.
declare -A bg_pid=() bg_log=()
bg_start() {
  bg_log[$1]=$(mktemp "${TMPDIR:-/tmp}/tolvek-test-bg.XXXXXX")
  setsid nice -n 19 bash "$root/scripts/test.sh" --run "$2" >"${bg_log[$1]}" 2>&1 &
  bg_pid[$1]=$!
  echo "== [$(date +%T)] started in the background at low priority: $2"
}
bg_join() {
  local status=0
  echo "== [$(date +%T)] waiting for the background $1"
  wait "${bg_pid[$1]}" || status=$?
  unset "bg_pid[$1]"
  cat "${bg_log[$1]}"
  rm -f "${bg_log[$1]}"
  [ "$status" = 0 ] || echo "== [$(date +%T)] the background $1 failed ($status)"
  return "$status"
}
# A test that cannot run here (one that needs root, run as a plain user)
# writes a line to this file; the run's closing lines list them.
TOLVEK_SKIPPED=$(mktemp "${TMPDIR:-/tmp}/tolvek-test-skipped.XXXXXX")
export TOLVEK_SKIPPED
# On the way out, a stage still in the background is stopped, and waited for
# while it cleans up after itself.
bg_stop() {
  local pid
  for pid in "${bg_pid[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  for pid in "${bg_pid[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${bg_log[@]}" "$TOLVEK_SKIPPED"
}
trap bg_stop EXIT

stage "install dependencies" bash scripts/install-deps.sh
bg_start side fresh_debian_stage
# The front end is built first: the desktop program embeds ui/dist.
stage "build (front end)" bash scripts/ui.sh build
stage "build (release)" release_build
bg_start build asan_build_stage
stage "unit tests" release_tests
stage "Debian package" package_test
stage "front end tests" ui_check
bg_join build
bg_start build tsan_build_stage
stage "unit tests under sanitizers" sanitizer_tests
bg_join build
if $have_fuzz; then bg_start build fuzz_build_stage; fi
stage "concurrency tests under the thread sanitizer" tsan_run
stage "T-CORE@1: unoptimised and optimised builds agree, no fused multiply-add" tcore_determinism
if $have_fuzz; then
  bg_join build
  stage "fuzz targets, ${fuzz_seconds}s each, $jobs at a time" fuzz_run
fi

bg_join side

total_cpu=$(children_cpu $$)
if [ -s "$TOLVEK_SKIPPED" ]; then
  echo "== [$(date +%T)] skipped, not tested in this run:"
  sed 's/^/==   /' "$TOLVEK_SKIPPED"
fi
echo "== [$(date +%T)] all tests passed: $(( ($(now_ms) - run_start_ms) / 1000 )) s wall," \
  "$(hundredths "$total_cpu") s CPU ($(hundredths $(( total_cpu * 100 / 6000 ))) CPU-min) in total"
