#!/usr/bin/env bash
# Runs seeds of the randomized convergence test on every core for a while,
# then prints a table: seeds, operations, process ends, kills, faults,
# requests, violations by class, what the design accepts, second uploads by
# cause, and the failing seeds. The first failing seed of each class is then
# shrunk to a short schedule that still fails.
#
#   scripts/convergence.sh [SECONDS=600] [JOBS=nproc] [FIRST_SEED=1000]
#
# Environment: BUILD_DIR (build), CONVERGENCE_SHRINK (seconds to shrink each
# class, 300; 0 shrinks nothing), CONVERGENCE_OUT (the folder for the logs; a
# new temporary one by default), TARNWELL_CONVERGENCE_WRITER_BOUND=1 (also
# check that a folder with a file written all the time is kept in step).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-$(nproc)}
first=${3:-1000}
build=${BUILD_DIR:-build}
shrink=${CONVERGENCE_SHRINK:-300}
BUILD_DIR="$build" bash scripts/build.sh tarnwell_convergence_tests >/dev/null
binary="$(cd "$build" && pwd)/tarnwell_convergence_tests"
out=${CONVERGENCE_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/convergence-XXXXXX")}
mkdir -p "$out"
end=$(( $(date +%s) + seconds ))

run_seeds() {
  local seed=$1
  while [ "$(date +%s)" -lt "$end" ]; do
    TARNWELL_CONVERGENCE_SEED=$seed "$binary" --gtest_filter=ConvergenceSoak.seedFromEnvironment \
      >"$out/seed-$seed.log" 2>&1 || true
    seed=$((seed + jobs))
  done
}
for ((i = 0; i < jobs; i++)); do run_seeds $((first + i)) & done
wait

for log in "$out"/seed-*.log; do
  seed=${log##*/seed-}; seed=${seed%.log}
  line=$(grep -m1 '^convergence-stats ' "$log" || true)
  if [ -z "$line" ]; then echo "seed=$seed violation:runner-error=1"; else echo "${line#convergence-stats }"; fi
done >"$out/stats.txt"

awk '
  { seeds++; failed = 0
    for (i = 1; i <= NF; i++) {
      split($i, kv, "="); name = kv[1]; value = kv[2]
      if (name == "seed") seed = value
      else if (name ~ /^(steps|processEnds|kills|faults|requests)$/) total[name] += value
      else if (name ~ /^violation:/) { v[substr(name, 11)] += value; seedsWith[substr(name, 11)]++
                                       if (!(substr(name, 11) in firstSeed)) firstSeed[substr(name, 11)] = seed; failed = 1 }
      else if (name ~ /^accepted:/) a[substr(name, 10)] += value
      else if (name ~ /^second-upload:/) u[substr(name, 15)] += value
    }
    if (failed) failing = failing " " seed }
  END {
    printf "%-44s %10d\n", "seeds", seeds
    printf "%-44s %10d\n", "operations", total["steps"]
    printf "%-44s %10d\n", "process ends", total["processEnds"]
    printf "%-44s %10d\n", "kills", total["kills"]
    printf "%-44s %10d\n", "faults", total["faults"]
    printf "%-44s %10d\n", "requests", total["requests"]
    print "violations by class (count, seeds, first seed):"
    n = 0; for (k in v) { printf "  %-42s %10d %6d %8s\n", k, v[k], seedsWith[k], firstSeed[k]; n++ }
    if (n == 0) print "  none"
    print "accepted by design:"
    n = 0; for (k in a) { printf "  %-42s %10d\n", k, a[k]; n++ }
    if (n == 0) print "  none"
    print "second uploads of the same bytes under the same key, by cause:"
    n = 0; for (k in u) { printf "  %-42s %10d\n", k, u[k]; n++ }
    if (n == 0) print "  none"
    print "failing seeds:" (failing == "" ? " none" : failing)
    for (k in firstSeed) print k, firstSeed[k] > "'"$out"'/first-seeds.txt"
  }' "$out/stats.txt"
echo "logs: $out"

if [ "$shrink" -gt 0 ] && [ -s "$out/first-seeds.txt" ]; then
  echo "shrinking the first failing seed of each class (up to ${shrink}s each)..."
  while read -r kind seed; do
    [ "$kind" = runner-error ] && continue
    ( TARNWELL_CONVERGENCE_SEED=$seed TARNWELL_CONVERGENCE_SHRINK=$shrink "$binary" \
        --gtest_filter=ConvergenceSoak.seedFromEnvironment >"$out/shrink-$kind-$seed.log" 2>&1 || true ) &
    while [ "$(jobs -r | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done < <(awk '!seen[$2]++' "$out/first-seeds.txt")
  wait
  for log in "$out"/shrink-*.log; do
    sed -n '/^convergence-shrunk /,/^convergence-shrunk-end/p' "$log"
  done
fi
