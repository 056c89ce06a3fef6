# Sourced inside the build root by the project's scripts.
set -eu
project=$(pwd)
jobs=${ZUTILS_JOBS:-$(nproc)}
# ZUTILS_STATE moves it elsewhere, for the scripts' own tests.
lockdir=${ZUTILS_STATE:-/var/lib/zutils}
# Each checkout gets a Wine prefix of its own: a wineserver sees only the
# mounts of the run that started it, so checkouts at different paths must
# not share one.  Runs of the same checkout share its prefix and server.
key=$(printf '%s' "$project" | sha256sum | cut -c1-12)
template=$lockdir/wineprefix
ZUTILS_WINEPREFIX=$lockdir/prefix-$key
export ZUTILS_WINEPREFIX

log() { printf '[zutils] %s\n' "$*" >&2; }

# Seconds since start (a value of `date +%s`).
elapsed() { echo $(( $(date +%s) - $1 )); }

# The scripts source this file as tools/in-root/common.sh from the checkout;
# the tools tests source it from elsewhere and say where it lives.
. "${ZUTILS_SCRIPTS:-tools/in-root}/deps.sh"

# Creates the template prefix once, then this checkout's prefix from it.
# A prefix must exist before the first test discovery: a discovery run that
# also has to create the prefix fails. The prefixes of checkouts that are
# gone are removed outside the root (zutils_prune_prefixes in tools/root.sh),
# where the checkouts can be seen.
ensure_prefix() {
  mkdir -p "$lockdir"
  exec 8>"$lockdir/prefix.lock"
  flock 8
  if [ ! -f "$template/.zutils-ready" ]; then
    create_template
  fi
  if [ ! -f "$ZUTILS_WINEPREFIX/.zutils-ready" ]; then
    local started; started=$(date +%s)
    log "creating the Wine prefix of this checkout in $ZUTILS_WINEPREFIX"
    copy_prefix "$ZUTILS_WINEPREFIX.new"
    echo "$project" > "$ZUTILS_WINEPREFIX.new/.zutils-project"
    rm -rf "$ZUTILS_WINEPREFIX"
    mv "$ZUTILS_WINEPREFIX.new" "$ZUTILS_WINEPREFIX"
    log "the Wine prefix of this checkout is ready ($(elapsed "$started") s)"
  fi
  flock -u 8
}

# The template every checkout's prefix is copied from, made by wineboot. It is
# marked ready only when wineboot succeeded and left a complete prefix;
# otherwise wineboot's output is shown and the run ends.
create_template() {
  local started; started=$(date +%s)
  local output="$lockdir/wineboot.log"
  log "creating the Wine prefix template in $template with wineboot (once)"
  rm -rf "$template"
  if ! WINEPREFIX=$template WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d" \
      XDG_RUNTIME_DIR=/tmp/zutils-xdg \
      sh -c 'mkdir -p -m 700 "$XDG_RUNTIME_DIR"; wineboot -i; status=$?; wineserver -w; exit $status' \
      >"$output" 2>&1 ||
     [ ! -d "$template/drive_c/windows/system32" ]; then
    log "wineboot failed to create the Wine prefix template; its output:"
    sed 's/^/  | /' "$output" >&2
    rm -rf "$template"
    exit 1
  fi
  touch "$template/.zutils-ready"
  log "the Wine prefix template is ready ($(elapsed "$started") s)"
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
