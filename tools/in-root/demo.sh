#!/bin/sh
# Builds the zutils tool and runs its demo under Wine: `zutils demo` with
# any arguments given (--size MiB, --help).
. tools/in-root/common.sh
ensure_prefix
start_wineserver
configure_and_build wine zutils_tool
tools/wine-run build/wine/bin/zutils.exe demo "$@"
