# Sourced inside the build root by the project's scripts.
set -eu
project=$(pwd)
jobs=${ZUTILS_JOBS:-$(nproc)}
lockdir=/var/lib/zutils
# Each checkout gets a Wine prefix of its own: a wineserver sees only the
# mounts of the run that started it, so checkouts at different paths must
# not share one.  Runs of the same checkout share its prefix and server.
key=$(printf '%s' "$project" | sha256sum | cut -c1-12)
template=$lockdir/wineprefix
ZUTILS_WINEPREFIX=$lockdir/prefix-$key
export ZUTILS_WINEPREFIX

log() { printf '[zutils] %s\n' "$*" >&2; }

. tools/in-root/deps.sh

# Creates the template prefix once, then this checkout's prefix from it.
# A prefix must exist before the first test discovery: a discovery run that
# also has to create the prefix fails.
ensure_prefix() {
  mkdir -p "$lockdir"
  exec 8>"$lockdir/prefix.lock"
  flock 8
  if [ ! -f "$template/.zutils-ready" ]; then
    log "creating the Wine prefix (once)"
    rm -rf "$template"
    WINEPREFIX=$template WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d" \
      XDG_RUNTIME_DIR=/tmp/zutils-xdg sh -c 'mkdir -p -m 700 "$XDG_RUNTIME_DIR"; wineboot -i; wineserver -w' \
      >/dev/null 2>&1
    touch "$template/.zutils-ready"
  fi
  if [ ! -f "$ZUTILS_WINEPREFIX/.zutils-ready" ]; then
    prune_prefixes
    copy_prefix "$ZUTILS_WINEPREFIX.new"
    echo "$project" > "$ZUTILS_WINEPREFIX.new/.zutils-project"
    rm -rf "$ZUTILS_WINEPREFIX"
    mv "$ZUTILS_WINEPREFIX.new" "$ZUTILS_WINEPREFIX"
  fi
  flock -u 8
}

# The system DLLs (most of a prefix's size) are never written after the
# prefix is made, so the copies share them with the template as hard links.
copy_prefix() {
  local target="$1"
  rm -rf "$target"
  mkdir -p "$target"
  tar -C "$template" --exclude=./drive_c/windows/system32 -cf - . | tar -C "$target" -xf -
  cp -al "$template/drive_c/windows/system32" "$target/drive_c/windows/system32"
}

# Removes the prefixes of checkouts that no longer exist (CI clones, say).
prune_prefixes() {
  local prefix owner
  for prefix in "$lockdir"/prefix-*; do
    [ -d "$prefix" ] || continue
    owner=$(cat "$prefix/.zutils-project" 2>/dev/null || true)
    if [ -z "$owner" ] || [ ! -d "$owner" ]; then
      rm -rf "$prefix"
    fi
  done
}

# Keeps one wineserver up while programs run, so each test process does not
# pay Wine's start-up.  Every run holds a shared lock on the server; the last
# run to leave stops it.
start_wineserver() {
  exec 7>"$lockdir/server-$key.lock"
  flock -s 7
  # A server another run started is just as good; it is persistent too.
  WINEPREFIX=$ZUTILS_WINEPREFIX wineserver -p 2>/dev/null || true
  trap stop_wineserver EXIT
  # Start Wine's background services now, detached from our output: started
  # by a test program they would inherit its pipes and hold ctest waiting.
  timeout 120 tools/wine-run cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

stop_wineserver() {
  flock -u 7
  if flock -n -x 7; then
    WINEPREFIX=$ZUTILS_WINEPREFIX wineserver -k 2>/dev/null || true
    # Hold the lock until it is gone, so the next run starts a fresh one.
    WINEPREFIX=$ZUTILS_WINEPREFIX wineserver -w 2>/dev/null || true
    flock -u 7
  fi
}

# configure_and_build <preset> [target...]
# Configures again when the dependency builds moved (a new version, say).
configure_and_build() {
  local preset="$1"; shift
  ensure_deps
  if [ ! -f "build/$preset/build.ninja" ] \
    || ! grep -qxF "ZUTILS_DEPS_DIR:PATH=$ZUTILS_DEPS_DIR" "build/$preset/CMakeCache.txt"; then
    cmake --preset "$preset" -DZUTILS_DEPS_DIR="$ZUTILS_DEPS_DIR" >/dev/null
  fi
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
}
