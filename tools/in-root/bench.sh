#!/bin/sh
# Builds the benchmark programs and the report (nothing else), runs every
# program written with Google Benchmark, or those named, and prints one table
# of their figures against bench/goals.txt.
#
#   tools/bench [zbench_<name>[.exe]...] [--benchmark_<flag>=<value>...]
#
# Each benchmark runs 10 times (--benchmark_repetitions=N changes it), the
# repetitions of all the program's benchmarks in random order, so that a
# comparison's two sides see the same machine. Flags go to every program
# after the defaults, and so override them. A program's own output and its
# JSON results stay in build/wine/bench/results. A program still timed by
# hand is run only when named, and prints its own figures.
. tools/in-root/common.sh
ensure_prefix
start_wineserver
configure_and_build wine zutils_benchmarks
# The OpenSSL benchmark presents a certificate of the test PKI, made afresh.
sh tests/cert/pki/make-pki.sh build/wine/pki

bin=build/wine/bin
results=build/wine/bench/results
list=build/wine/bench/programs.txt

# Sorts the arguments into program names and flags (which stay in "$@").
named=
partial=
for arg do
  shift
  case $arg in
    --benchmark_filter=*) set -- "$@" "$arg"; partial=1 ;;
    -*) set -- "$@" "$arg" ;;
    *) arg=${arg##*/}; named="$named ${arg%.exe}.exe"; partial=1 ;;
  esac
done

is_reported() { grep -qxF "$1 report" "$list"; }

if [ -n "$named" ]; then
  programs=$named
else
  programs=$(cut -d' ' -f1 "$list")
fi

mkdir -p "$results"
outputs=
by_hand=
for program in $programs; do
  if ! cut -d' ' -f1 "$list" | grep -qxF "$program"; then
    log "$program: no such benchmark program (bench/*.cpp makes $(cut -d' ' -f1 "$list" | tr '\n' ' '))"
    exit 1
  fi
  name=${program%.exe}
  if ! is_reported "$program"; then
    if [ -n "$named" ]; then
      log "$program (timed by hand, not in the table)"
      tools/wine-run "$bin/$program" || log "$program failed (exit status $?)"
    else
      by_hand="$by_hand $program"
    fi
    continue
  fi
  log "$program"
  rm -f "$results/$name.json"
  status=0
  tools/wine-run "$bin/$program" --benchmark_repetitions=10 \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2s \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" \
    >"$results/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    log "$program failed (exit status $status); the end of its output ($results/$name.log):"
    tail -n 20 "$results/$name.log" | sed 's/^/  | /' >&2
  fi
  if [ -f "$results/$name.json" ]; then outputs="$outputs $results/$name.json"; fi
done

if [ -z "$named" ] || [ -n "$outputs" ]; then
  # shellcheck disable=SC2086 # the file names hold no spaces
  tools/wine-run "$bin/zutils_bench_report.exe" ${partial:+--measured-only} bench/goals.txt $outputs
fi
if [ -n "$by_hand" ]; then echo; fi
for program in $by_hand; do
  echo "$program is timed by hand and not in the table: tools/bench $program runs it."
done
