# Shared by the project's scripts: the Debian trixie build-and-test root.
#
# The root holds one toolchain for everything (mingw-w64, CMake, Ninja, the
# GoogleTest sources, Wine 10, the source packages of the dependencies built
# for Windows), so a build never mixes the host's compilers with the root's
# and behaves the same on every machine.  It lives in a cache folder outside
# the checkout and is created once with mmdebstrap.

ZUTILS_CACHE=${ZUTILS_CACHE:-/var/cache/zutils}
ZUTILS_SUITE=trixie
ZUTILS_PACKAGES="wine wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake ninja-build googletest
  openssl netbase tzdata make perl ca-certificates procps dpkg-dev
  libcli11-dev nlohmann-json3-dev"
# Source packages fetched into the root's /usr/src/zutils, from which
# tools/in-root/deps.sh builds the Windows forms of the dependencies.
ZUTILS_SOURCES="openssl benchmark"
# The dependencies built from those sources (see tools/in-root/deps.sh).  They
# outlive the root, so a new root does not rebuild them unless their source
# or toolchain versions changed.
ZUTILS_DEPS="$ZUTILS_CACHE/deps-$ZUTILS_SUITE"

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
  printf '%s\n' "$ZUTILS_SUITE" $ZUTILS_PACKAGES sources $ZUTILS_SOURCES | sha256sum | cut -c1-16
}

# Each package list gets a root of its own, so checkouts with different lists
# neither rebuild each other's root nor pull it away from a running command.
ZUTILS_ROOT="$ZUTILS_CACHE/root-$ZUTILS_SUITE-$(zutils_root_stamp)"

# Creates the root unless a complete one exists.  A lock keeps two runs from
# building it at the same time; the root is built in a scratch folder and
# moved into place only when complete.
zutils_ensure_root() {
  mkdir -p "$ZUTILS_CACHE" "$ZUTILS_DEPS"
  if [ ! -f "$ZUTILS_ROOT/.zutils-stamp" ]; then
    exec 9>"$ZUTILS_CACHE/.root.lock"
    if ! flock -n 9; then
      zutils_log "waiting for another run that is creating a root"
      flock 9
    fi
    [ -f "$ZUTILS_ROOT/.zutils-stamp" ] || zutils_create_root
    flock -u 9
  fi
  zutils_loopback_only "$ZUTILS_ROOT"
  # Marks the root as used, which keeps it from being pruned.
  touch "$ZUTILS_ROOT/.zutils-stamp"
}

zutils_create_root() {
  zutils_host_tools
  zutils_log "creating the $ZUTILS_SUITE root in $ZUTILS_ROOT (once; about a minute)"
  local started; started=$(date +%s)
  local scratch="$ZUTILS_ROOT.new"
  zutils_remove_tree "$scratch"
  mmdebstrap --variant=apt --mode=root --quiet \
    --include="$(printf '%s,' $ZUTILS_PACKAGES | sed 's/,$//')" \
    "$ZUTILS_SUITE" "$scratch"
  zutils_fetch_sources "$scratch"
  # The bare root has no hosts file; Wine's resolver needs one for "localhost".
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$scratch/etc/hosts"
  zutils_loopback_only "$scratch"
  zutils_root_stamp > "$scratch/.zutils-stamp"
  mv "$scratch" "$ZUTILS_ROOT"
  zutils_log "the $ZUTILS_SUITE root is ready ($(( $(date +%s) - started )) s)"
  zutils_prune_roots
}

# Removes a scratch root left by a run that was killed while making it.  Such
# a run may have left file systems mounted in it (mmdebstrap mounts /proc,
# /sys, /dev/pts and /dev/shm there), and removing files through those would
# reach the host's own: take them down first, and never cross into another
# file system.
zutils_remove_tree() {
  local tree="$1" mounted
  [ -e "$tree" ] || return 0
  mounted=$(awk -v top="$tree/" 'index($2, top) == 1 { print $2 }' /proc/self/mounts | sort -r)
  for point in $mounted; do
    umount -l "$point"
  done
  rm -rf --one-file-system "$tree"
}

# Downloads the source packages of ZUTILS_SOURCES into /usr/src/zutils from
# the deb-src form of the root's own package sources, so they match the
# binary packages of the root.  The root is not in use yet, so it may reach
# the network through the host's name server for this step only.
zutils_fetch_sources() {
  local root="$1"
  zutils_log "fetching the source packages: $ZUTILS_SOURCES"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  unshare --mount --propagation private -- /bin/sh -eu -c '
    root=$1; shift
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
      /bin/sh -eus -- "$@"
  ' zutils-fetch "$root" $ZUTILS_SOURCES <<'EOF'
sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/zutils-sources.list
apt-get update -qq
mkdir -p /usr/src/zutils
cd /usr/src/zutils
for package in "$@"; do
  if ! apt-get source --download-only -qq -o APT::Sandbox::User=root "$package" >/dev/null; then
    echo "[zutils] no source package $package in: $(tr '\n' ' ' < /etc/apt/sources.list.d/zutils-sources.list)" >&2
    exit 1
  fi
done
rm -rf /var/lib/apt/lists/*
EOF
}

# Removes the roots of other package lists that nobody has used for a week
# and that no command is running in.
zutils_prune_roots() {
  local root
  for root in "$ZUTILS_CACHE/root-$ZUTILS_SUITE"-*; do
    [ -d "$root" ] && [ "$root" != "$ZUTILS_ROOT" ] || continue
    [ -n "$(find "$root/.zutils-stamp" -mtime +7 2>/dev/null)" ] || continue
    if flock -n -x "$root.lock" rm -rf --one-file-system "$root"; then
      rm -f "$root.lock"
      zutils_log "removed the unused root $root"
    fi
  done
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

# Runs a command inside the root with the project folder and the dependency
# cache at the same paths.  Wine reads the processor layout from /sys (Google
# Benchmark asks for it), so /sys is there too, read-only.  The mounts live in
# a private mount namespace, so they disappear when the command ends, however
# it ends, and concurrent runs do not disturb each other.  A shared lock marks
# the root as in use.
zutils_in_root() {
  local project="$1"; shift
  zutils_prune_prefixes
  flock -s "$ZUTILS_ROOT.lock" unshare --mount --propagation private -- /bin/sh -eu -c '
    root=$1; project=$2; deps=$3; shift 3
    mkdir -p "$root$project" "$root$deps" "$root/proc" "$root/dev" "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount --bind "$project" "$root$project"
    mount --bind "$deps" "$root$deps"
    cd "$root"
    exec chroot "$root" /usr/bin/env -i \
      HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      TERM="${TERM:-dumb}" LANG=C.UTF-8 CI="${CI:-}" \
      ZUTILS_JOBS="${ZUTILS_JOBS:-}" ZUTILS_DEPS="$deps" \
      /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$project" "$@"
  ' zutils-root "$ZUTILS_ROOT" "$project" "$ZUTILS_DEPS" "$@"
}
