#!/bin/sh
# Builds the benchmark programs (and what they need, nothing else) and runs
# every one of them, or those named.
. tools/in-root/common.sh
ensure_prefix
start_wineserver
configure_and_build wine zutils_benchmarks
if [ $# -eq 0 ]; then set -- build/wine/bin/zbench_*.exe; fi
# The OpenSSL benchmark presents a certificate of the test PKI, made afresh.
sh tests/cert/pki/make-pki.sh build/wine/pki
for program in "$@"; do
  log "$(basename "$program")"
  tools/wine-run "$program"
done
