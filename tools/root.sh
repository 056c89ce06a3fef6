# Shared by the project's scripts: the Debian trixie build-and-test root.
#
# The root holds one toolchain for everything (mingw-w64, CMake, Ninja, the
# GoogleTest sources, Wine 10), so a build never mixes the host's compilers
# with the root's and behaves the same on every machine.  It lives in a cache
# folder outside the checkout and is created once with mmdebstrap.

ZUTILS_CACHE=${ZUTILS_CACHE:-/var/cache/zutils}
ZUTILS_SUITE=trixie
ZUTILS_ROOT="$ZUTILS_CACHE/root-$ZUTILS_SUITE"
ZUTILS_PACKAGES="wine wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake ninja-build googletest
  openssl netbase tzdata make perl ca-certificates procps
  libcli11-dev nlohmann-json3-dev"

zutils_log() { printf '[zutils] %s\n' "$*" >&2; }

zutils_need_root_user() {
  if [ "$(id -u)" != 0 ]; then
    zutils_log "run this as root: the build root is entered with chroot"
    exit 1
  fi
}

zutils_host_tools() {
  local missing=""
  command -v mmdebstrap >/dev/null 2>&1 || missing="$missing mmdebstrap"
  command -v unshare >/dev/null 2>&1 || missing="$missing util-linux"
  command -v flock >/dev/null 2>&1 || missing="$missing util-linux"
  [ -z "$missing" ] && return 0
  zutils_log "installing on the host:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
}

zutils_root_stamp() {
  printf '%s\n' "$ZUTILS_SUITE" $ZUTILS_PACKAGES | sha256sum | cut -c1-16
}

# Creates the root unless a complete one with the same package list exists.
# A lock keeps two runs from building it at the same time; the root is built
# in a scratch folder and moved into place only when complete.
zutils_ensure_root() {
  mkdir -p "$ZUTILS_CACHE"
  exec 9>"$ZUTILS_CACHE/.root.lock"
  flock 9
  local stamp; stamp=$(zutils_root_stamp)
  if [ "$(cat "$ZUTILS_ROOT/.zutils-stamp" 2>/dev/null)" = "$stamp" ]; then
    zutils_loopback_only "$ZUTILS_ROOT"
    flock -u 9
    return 0
  fi
  local started; started=$(date +%s)
  zutils_host_tools
  zutils_log "creating the $ZUTILS_SUITE root in $ZUTILS_ROOT with mmdebstrap (once; about a minute)"
  local scratch="$ZUTILS_ROOT.new"
  rm -rf "$scratch"
  mmdebstrap --variant=apt --mode=root --quiet \
    --include="$(printf '%s,' $ZUTILS_PACKAGES | sed 's/,$//')" \
    "$ZUTILS_SUITE" "$scratch"
  # The bare root has no hosts file; Wine's resolver needs one for "localhost".
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$scratch/etc/hosts"
  zutils_loopback_only "$scratch"
  echo "$stamp" > "$scratch/.zutils-stamp"
  rm -rf "$ZUTILS_ROOT"
  mv "$scratch" "$ZUTILS_ROOT"
  zutils_log "the $ZUTILS_SUITE root is ready ($(( $(date +%s) - started )) s)"
  flock -u 9
}

# Removes the Wine prefixes of checkouts that are gone (CI clones, say), with
# the mount points and server locks made for them. This runs outside the
# root: inside it every checkout but the running one is only the empty
# folder its mount point left, so a real checkout is told by its
# CMakeLists.txt here. The prefix lock keeps a run inside the root from
# making or copying a prefix meanwhile.
zutils_prune_prefixes() {
  local state="$ZUTILS_ROOT/var/lib/zutils"
  [ -d "$state" ] || return 0
  (
    flock 8
    for prefix in "$state"/prefix-*; do
      [ -d "$prefix" ] || continue
      owner=$(cat "$prefix/.zutils-project" 2>/dev/null || true)
      if [ -n "$owner" ] && [ -f "$owner/CMakeLists.txt" ]; then
        continue
      fi
      zutils_log "removing the Wine prefix of ${owner:-an unknown checkout}, which is gone"
      rm -rf "$prefix"
      rm -f "$state/server-${prefix##*/prefix-}.lock"
      if [ -n "$owner" ]; then
        zutils_remove_mount_point "$ZUTILS_ROOT" "$owner"
      fi
    done
  ) 8>"$state/prefix.lock"
}

# Removes the empty folder <root><path> and its empty parents, but no folder
# at the top of the root.
zutils_remove_mount_point() {
  local root="$1" path="$2"
  while [ "${path%/*}" != "" ] && [ -d "$root$path" ] && [ ! -L "$root$path" ]; do
    rmdir "$root$path" 2>/dev/null || return 0
    path=${path%/*}
  done
}

# Programs in the root talk to loopback only: mmdebstrap copies the host's
# name server into the root, and a lookup of an unknown name there would
# leave the machine.  With a loopback name server such lookups fail at once.
zutils_loopback_only() {
  local conf="$1/etc/resolv.conf"
  if [ "$(cat "$conf" 2>/dev/null)" != "nameserver 127.0.0.1" ]; then
    rm -f "$conf"
    echo "nameserver 127.0.0.1" > "$conf"
  fi
}

# Runs a command inside the root with the project folder at the same path.
# The mounts live in a private mount namespace, so they disappear when the
# command ends, however it ends, and concurrent runs do not disturb each other.
zutils_in_root() {
  local project="$1"; shift
  zutils_prune_prefixes
  unshare --mount --propagation private -- /bin/sh -eu -c '
    root=$1; project=$2; shift 2
    mkdir -p "$root$project" "$root/proc" "$root/dev"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --bind "$project" "$root$project"
    cd "$root"
    exec chroot "$root" /usr/bin/env -i \
      HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      TERM="${TERM:-dumb}" LANG=C.UTF-8 CI="${CI:-}" \
      ZUTILS_JOBS="${ZUTILS_JOBS:-}" \
      /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$project" "$@"
  ' zutils-root "$ZUTILS_ROOT" "$project" "$@"
}
