#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays every committed regression input,
# then fuzzes each target for the given seconds (default 60). Prints what each
# run did and exits non-zero when any input crashed or broke a property.
#   fuzz/run.sh [seconds-per-target]
#   fuzz/run.sh --long     the run before a release: 30 minutes per target
#   FUZZ_JOBS=2 fuzz/run.sh --long   two targets at a time
#   fuzz/run.sh 600 fuzz_modem fuzz_vsign   only the targets named
# A short run only meets what lies near the seeds; over-long lines and other
# faults that take many mutations to build need the long one.
set -uo pipefail
cd "$(dirname "$0")/.."

long_seconds=1800
case ${1:-} in
  --long) seconds=$long_seconds ;;
  '') seconds=60 ;;
  *[!0-9]*) echo "usage: fuzz/run.sh [seconds-per-target | --long] [target...]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac
# A fixed seed (FUZZ_SEED=n) makes a short run take the same path every time, so
# that a check run does not turn red on a fault it merely happened to stumble on.
seed_option=()
[[ -n ${FUZZ_SEED:-} ]] && seed_option=(-seed="$FUZZ_SEED")
build=build-fuzz
targets=(fuzz_inifile fuzz_settings fuzz_reply fuzz_replyreader fuzz_modem fuzz_vsign fuzz_cmdline fuzz_command fuzz_mqtt)
if (( $# > 1 )); then
  for target in "${@:2}"; do
    [[ " ${targets[*]} " == *" $target "* ]] || { echo "fuzz/run.sh: no target $target (${targets[*]})" >&2; exit 2; }
  done
  targets=("${@:2}")
fi

# Leak checks stay on; UBSan findings stop the run like ASan's.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Configured each time, so a target added since the folder was made is known.
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$build" -j2 --target "${targets[@]}" >"$build/build.log" 2>&1 \
  || { tail -n 40 "$build/build.log"; echo "fuzz build failed"; exit 1; }

# The targets' scratch files, in memory where possible; gone afterwards even
# when a crash left them behind.
scratch=$(mktemp -d /dev/shm/balo-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

failed=0

echo "== regression inputs"
for target in "${targets[@]}"; do
  shopt -s nullglob
  cases=(fuzz/regressions/"$target"/*)
  shopt -u nullglob
  (( ${#cases[@]} )) || continue
  if "$build/bin/$target" "${cases[@]}" >"$build/$target.replay.log" 2>&1; then
    echo "$target: ${#cases[@]} passed"
  else
    echo "$target: FAILED, see $build/$target.replay.log"; failed=1
  fi
done

# FUZZ_JOBS=n fuzzes n targets at a time (default 1); a long run on a machine
# with cores to spare then takes a fraction of the time.
jobs=${FUZZ_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_JOBS must be a positive number" >&2; exit 2; }

# Fuzzes one target; its table row and any finding go to $build/<target>.row.
fuzz_target() { # target
  local target=$1 work=$build/corpus/$1 findings=$build/findings/$1/ log=$build/$1.log
  local start=$SECONDS status execs found
  mkdir -p "$work" "$findings"   # new inputs land in work, the committed seeds stay as they are
  "$build/bin/$target" "${seed_option[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$findings" -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
  [[ -n $execs ]] || execs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  found=$(grep -c 'Test unit written to' "$log")
  (( status != 0 && found == 0 )) && found=1   # died without writing its input
  {
    printf '%-14s %8d %12s %9d\n' "$target" $((SECONDS - start)) "${execs:-?}" "$found"
    if (( found )); then
      grep -m1 -E 'ERROR|property broken|uncaught exception|deadly signal' "$log" | sed 's/^/    /'
      grep 'Test unit written to' "$log" | sed 's/^/    /'
    fi
  } >"$build/$target.row"
}

echo "== fuzzing, ${seconds}s per target, $jobs at a time"
printf '%-14s %8s %12s %9s\n' target seconds execs findings
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  rm -f "$build/$target.row"
  fuzz_target "$target" &
done
wait
for target in "${targets[@]}"; do
  if [[ -s $build/$target.row ]]; then
    cat "$build/$target.row"
    (( $(awk 'NR==1{print $4}' "$build/$target.row") )) && failed=1
  else
    echo "$target: no result"; failed=1
  fi
done

(( failed )) && echo "fuzzing found faults: logs in $build/" >&2
exit $failed
