#!/bin/sh
# Builds everything and runs the whole test suite under Wine.
. tools/in-root/common.sh
ensure_prefix
start_wineserver
configure_and_build wine
ZUTILS_WINE_CAPTURE=1 ctest --preset wine -j "$jobs" "$@"
