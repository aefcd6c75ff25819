#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests of the
# optimised build, the same tests unoptimised under AddressSanitizer +
# UndefinedBehaviorSanitizer, the agent's concurrency tests under
# ThreadSanitizer, and each fuzz target for a bounded time over its
# checked-in corpus. Debug information is kept small: it only slows the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${TOLVEK_BUILD_DIR:-$root/build}
fuzz_seconds=${TOLVEK_FUZZ_SECONDS:-15}
jobs=$(nproc)

bash scripts/install-deps.sh
# The front end is built first: the desktop program embeds ui/dist.
bash scripts/ui.sh build

echo "== [$(date +%T)] build (release)"
# Each flag set has its own folder (build/run is the node of scripts/run.sh,
# build/release a hand build), so no build undoes another.
# A release build pinning the test keys, so the Debian package stage below
# packs this tree's program instead of compiling another.
# shellcheck disable=SC2046
bash scripts/build.sh "$build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DTOLVEK_WERROR=ON \
  $(bash scripts/package-test.sh --configure-options)
echo "== [$(date +%T)] unit tests"
(cd "$build/test" && bash "$root/scripts/test-env.sh" ctest -j"$jobs" --output-on-failure)

# ---- the Debian package: built from the release test tree, installed, started, updated, removed
echo "== [$(date +%T)] Debian package"
bash scripts/package-test.sh "$build/test"

echo "== [$(date +%T)] build (address + undefined behaviour sanitizers)"
bash scripts/build.sh "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTOLVEK_SANITIZE=ON -DTOLVEK_BENCH=OFF
echo "== [$(date +%T)] unit tests under sanitizers"
(cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash "$root/scripts/test-env.sh" ctest -j"$jobs" --output-on-failure)

echo "== [$(date +%T)] build (thread sanitizer: the agent's concurrency tests)"
cmake -S "$root" -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTOLVEK_TSAN=ON -DTOLVEK_BENCH=OFF >/dev/null
tsan_tests="agent_concurrency_test agent_control_test agent_loop_test"
cmake --build "$build/tsan" --target $tsan_tests -- -j"$jobs"
echo "== [$(date +%T)] concurrency tests under the thread sanitizer"
for t in $tsan_tests; do
  (cd "$build/tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    bash "$root/scripts/test-env.sh" "./core/tests/$t" --gtest_brief=1)
done

echo "== [$(date +%T)] T-CORE@1: unoptimised and optimised builds agree, no fused multiply-add"
ASAN_OPTIONS=detect_leaks=1 bash scripts/check-tcore-determinism.sh "$build/test" "$build/asan"

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  echo "== [$(date +%T)] build (fuzz targets)"
  CC=clang-16 CXX=clang++-16 bash scripts/build.sh "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEK_FUZZ=ON
  for target in "$build"/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target"); name=${name#fuzz_}
    work=$(mktemp -d)
    mkdir -p "fuzz/corpus/$name"
    echo "== [$(date +%T)] fuzz $name for ${fuzz_seconds}s"
    "$target" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$build/fuzz/" "$work" "fuzz/corpus/$name" >"$work.log" 2>&1 || { tail -60 "$work.log"; echo "fuzz target $name failed; the input is in $build/fuzz/"; exit 1; }
    tail -1 "$work.log"
    rm -rf "$work" "$work.log"
  done
fi
echo "== [$(date +%T)] front end"
TOLVEK_DIAG_TOOL="$build/test/core/tests/tolvek_diag" TOLVEK_PAGE_POLICY="$build/test/app/page-policy.txt" \
  bash scripts/ui.sh check

echo "== [$(date +%T)] all tests passed ($SECONDS s)"
