#!/usr/bin/env bash
# T-CORE@1 results must not depend on the optimiser: the unoptimised (-O0)
# sanitizer build and the optimised release build must compute the same
# features hashes, output hashes and output documents over the T-CORE case
# table, and no optimised object of the core (T-CORE, canonical forms,
# snapshots, benchmark workloads, ...) may hold a fused multiply-add.
#   scripts/check-tcore-determinism.sh <release build> <unoptimised build>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release=$1
plain=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The two builds really differ in optimisation level. The flags are those
# that compile core/src/tcore_indicators.cpp: its own entry, or in a build
# that compiles sources in batches (TOLVEK_UNITY) the batch that includes it.
flags() { python3 - "$1/compile_commands.json" <<'PY'
import json, shlex, sys
source = "core/src/tcore_indicators.cpp"
def compiles_it(path):
    if path.endswith(source):
        return True
    if "/Unity/unity_" not in path:
        return False
    with open(path, encoding="utf-8") as batch:
        return any(line.startswith("#include") and line.rstrip().endswith(source + '"') for line in batch)
for entry in json.load(open(sys.argv[1])):
    if compiles_it(entry["file"]):
        command = entry.get("command") or " ".join(entry["arguments"])
        print(" ".join(a for a in shlex.split(command) if a.startswith("-O") or a.startswith("-ffp-contract")))
        break
PY
}
release_flags=$(flags "$release")
plain_flags=$(flags "$plain")
echo "release: $release_flags | unoptimised: $plain_flags"
[[ " $release_flags " == *" -O2 "* || " $release_flags " == *" -O3 "* ]] || { echo "release build is not optimised"; exit 1; }
[[ " $plain_flags " != *" -O"[1-3s]" "* ]] || { echo "the comparison build is optimised"; exit 1; }
[[ " $release_flags " == *" -ffp-contract=off "* && " $plain_flags " == *" -ffp-contract=off "* ]] ||
  { echo "-ffp-contract=off is missing"; exit 1; }

for b in release plain; do
  dir=${!b}
  TOLVEK_TCORE_DIGEST_FILE="$work/$b.txt" bash "$root/scripts/test-env.sh" \
    "$dir/core/tests/tcore_reference_test" --gtest_filter='TcoreDigest.*' --gtest_brief=1 >/dev/null
  [ -s "$work/$b.txt" ] || { echo "no digest from the $b build"; exit 1; }
done
if ! cmp -s "$work/release.txt" "$work/plain.txt"; then
  echo "T-CORE results differ between the optimised and the unoptimised build:"
  diff "$work/release.txt" "$work/plain.txt" | head -20
  exit 1
fi
echo "same T-CORE hashes from both builds ($(wc -l <"$work/release.txt") cases)"

# Fused multiply-add (FMA3 and FMA4 forms) in the optimised T-CORE objects.
fma='\bvf(n?m(add|sub)|maddsub|msubadd)[0-9]*(ss|sd|ps|pd)\b'
# The pattern finds a contracted a * b + c when one is there.
printf 'double f(double a, double b, double c) { return a * b + c; }\n' >"$work/fma.cpp"
g++ -O2 -mfma -ffp-contract=fast -c "$work/fma.cpp" -o "$work/fma.o"
objdump -d --no-show-raw-insn "$work/fma.o" | grep -Eq "$fma" || { echo "FMA pattern check is broken"; exit 1; }
# Every object of the core: T-CORE, the canonical forms, snapshots, the
# benchmark workloads and whatever else computes numbers that are hashed.
objects=$(find "$release/CMakeFiles/tolvek_core.dir" -name '*.o')
for must in tcore_indicators canonical snapshot bench_workloads; do
  [[ "$objects" == *"/$must.cpp.o"* ]] && continue
  # Compiled in a batch: the batch object is among the objects.
  grep -qsx "#include \".*/core/src/$must.cpp\"" "$release"/CMakeFiles/tolvek_core.dir/Unity/unity_*_cxx.cxx ||
    { echo "no $must object in $release"; exit 1; }
done
found=0
for o in $objects; do
  if objdump -d --no-show-raw-insn "$o" | grep -Eq "$fma"; then
    echo "fused multiply-add in $o:"; objdump -d --no-show-raw-insn "$o" | grep -E "$fma" | head -5; found=1
  fi
done
[ "$found" = 0 ] || exit 1
echo "no fused multiply-add in $(echo "$objects" | wc -w) core objects"
