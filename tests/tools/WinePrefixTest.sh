#!/bin/sh
# The scripts' handling of Wine prefixes, on scratch folders with stand-ins
# for wineboot and wineserver: sh WinePrefixTest.sh <checkout> <scratch> <case>
set -eu
checkout=$1 scratch=$2 case=$3
rm -rf "$scratch"
mkdir -p "$scratch/bin"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A wineboot that makes a prefix (or fails, when told so) and a wineserver
# that has nothing to wait for.
stand_ins() {
  cat > "$scratch/bin/wineboot" <<'STAND_IN'
#!/bin/sh
if [ -n "${FAKE_WINEBOOT_FAILS:-}" ]; then
  echo "wineboot: could not load kernel32.dll, status c0000135" >&2
  exit 1
fi
mkdir -p "$WINEPREFIX/drive_c/windows/system32"
echo dll > "$WINEPREFIX/drive_c/windows/system32/kernel32.dll"
echo registry > "$WINEPREFIX/system.reg"
STAND_IN
  printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/wineserver"
  chmod +x "$scratch/bin/wineboot" "$scratch/bin/wineserver"
}

# ensure_prefix from tools/in-root/common.sh, run in a checkout of its own.
ensure_prefix_in() {
  mkdir -p "$1"
  (cd "$1" && PATH="$scratch/bin:$PATH" ZUTILS_STATE="$scratch/state" \
    ZUTILS_SCRIPTS="$checkout/tools/in-root" \
    sh -c ". '$checkout/tools/in-root/common.sh'; ensure_prefix")
}

case $case in
wineboot_failure_is_reported)
  stand_ins
  if FAKE_WINEBOOT_FAILS=1 ensure_prefix_in "$scratch/project" 2>"$scratch/err"; then
    fail "ensure_prefix succeeded although wineboot failed"
  fi
  grep -q 'could not load kernel32.dll' "$scratch/err" || fail "wineboot's output was not shown: $(cat "$scratch/err")"
  [ ! -e "$scratch/state/wineprefix/.zutils-ready" ] || fail "the failed template is marked ready"
  ls "$scratch/state" | grep -q '^prefix-' && fail "a checkout prefix was made from a failed template"
  # The next run tries again, and then succeeds.
  ensure_prefix_in "$scratch/project" 2>"$scratch/err" || fail "the second attempt failed: $(cat "$scratch/err")"
  grep -q 'ready (' "$scratch/err" || fail "no time was reported: $(cat "$scratch/err")"
  prefix=$(ls -d "$scratch"/state/prefix-*)
  [ -f "$prefix/.zutils-ready" ] && [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ] ||
    fail "the checkout's prefix is incomplete"
  [ "$(cat "$prefix/.zutils-project")" = "$scratch/project" ] || fail "the prefix names another owner"
  ;;
prefixes_of_gone_checkouts_are_pruned)
  # The layout a root has after runs from three checkouts: the prefixes
  # with their owners, a server lock each, and the mount points.
  ZUTILS_CACHE="$scratch/cache"
  . "$checkout/tools/root.sh"
  case $ZUTILS_ROOT in "$scratch"/*) ;; *) fail "the root is not the scratch one: $ZUTILS_ROOT" ;; esac
  state="$ZUTILS_ROOT/var/lib/zutils"
  mkdir -p "$state" "$scratch/live"
  touch "$scratch/live/CMakeLists.txt"
  for owner in "$scratch/live" "$scratch/gone/clone" "$scratch/emptied"; do
    key=$(printf '%s' "$owner" | sha256sum | cut -c1-12)
    mkdir -p "$state/prefix-$key" "$ZUTILS_ROOT$owner"
    echo "$owner" > "$state/prefix-$key/.zutils-project"
    touch "$state/prefix-$key/.zutils-ready" "$state/server-$key.lock"
  done
  # A checkout whose folder is there but holds no checkout any more.
  mkdir -p "$scratch/emptied"
  zutils_prune_prefixes 2>"$scratch/err"
  for owner in "$scratch/gone/clone" "$scratch/emptied"; do
    key=$(printf '%s' "$owner" | sha256sum | cut -c1-12)
    [ ! -e "$state/prefix-$key" ] || fail "the prefix of $owner was kept"
    [ ! -e "$state/server-$key.lock" ] || fail "the server lock of $owner was kept"
    [ ! -e "$ZUTILS_ROOT$owner" ] || fail "the mount point of $owner was kept"
  done
  [ ! -e "$ZUTILS_ROOT$scratch/gone" ] || fail "the empty parent of a mount point was kept"
  key=$(printf '%s' "$scratch/live" | sha256sum | cut -c1-12)
  [ -f "$state/prefix-$key/.zutils-ready" ] || fail "the prefix of a live checkout was removed"
  [ -d "$ZUTILS_ROOT$scratch/live" ] || fail "the mount point of a live checkout was removed"
  [ -d "$scratch/emptied" ] || fail "a folder outside the root was removed"
  grep -q 'removing the Wine prefix' "$scratch/err" || fail "the removal was not reported"
  ;;
*)
  fail "unknown case $case"
  ;;
esac
echo "ok: $case"
