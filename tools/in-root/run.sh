#!/bin/sh
# Runs any command inside the build root with the Wine prefix ready and a
# wineserver up (shared with concurrent runs).
. tools/in-root/common.sh
ensure_prefix
ensure_deps
start_wineserver
"$@"
