# Sourced by tools/in-root/common.sh: the Windows builds of the dependencies
# that Debian does not package for mingw-w64 (OpenSSL 3, Google Benchmark).
#
# They are built once from the Debian source packages that the root holds in
# /usr/src/zutils (tools/root.sh fetched them) and kept in the dependency
# cache ZUTILS_DEPS, outside the root and the checkout, in a folder named
# after the source versions plus a hash of the toolchain and of this recipe.
# A lock keeps concurrent runs from building the same thing twice, and each
# dependency is installed into a scratch folder and moved into place only
# when complete, so an interrupted build is simply started again.

: "${ZUTILS_DEPS:?the dependency cache folder, set by tools/root.sh}"
# Bump when a build below changes in a way that needs a rebuild.
deps_recipe=1
deps_sources=/usr/src/zutils

# deps_source_version <package>: the Debian version of a fetched source.
deps_source_version() {
  local dsc
  dsc=$(ls "$deps_sources/$1"_*.dsc 2>/dev/null | head -n 1)
  if [ -z "$dsc" ]; then
    log "the root has no source package of $1 in $deps_sources; remove the root to have it created again"
    exit 1
  fi
  sed -n 's/^Version: //p' "$dsc"
}

# Sets ZUTILS_DEPS_DIR, the folder holding openssl/ and benchmark/, and builds
# whatever of it is missing.
ensure_deps() {
  local openssl_version benchmark_version toolchain
  openssl_version=$(deps_source_version openssl)
  benchmark_version=$(deps_source_version benchmark)
  toolchain=$(dpkg-query -W -f '${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 cmake)
  ZUTILS_DEPS_DIR="$ZUTILS_DEPS/openssl-$openssl_version-benchmark-$benchmark_version-$(
    printf '%s\n' "$deps_recipe" "$toolchain" | sha256sum | cut -c1-8)"
  export ZUTILS_DEPS_DIR
  if [ -d "$ZUTILS_DEPS_DIR/openssl" ] && [ -d "$ZUTILS_DEPS_DIR/benchmark" ]; then
    return 0
  fi
  mkdir -p "$ZUTILS_DEPS"
  exec 6>"$ZUTILS_DEPS/.lock"
  if ! flock -n 6; then
    log "waiting for another run that is building the dependencies"
    flock 6
  fi
  deps_build openssl "OpenSSL $openssl_version"
  deps_build benchmark "Google Benchmark $benchmark_version"
  flock -u 6
}

# deps_build <name> <title>: runs deps_build_<name> in a scratch folder unless
# $ZUTILS_DEPS_DIR/<name> exists.  The build step gets the unpacked source as
# its working folder, installs below $dest and prints to a log file.
deps_build() {
  local name="$1" title="$2"
  local prefix="$ZUTILS_DEPS_DIR/$name"
  [ -d "$prefix" ] && return 0
  local work="$ZUTILS_DEPS_DIR.work/$name"
  local dest="$work/dest"
  local started; started=$(date +%s)
  log "building $title for x64 Windows from Debian's source package, $jobs jobs (once; into $prefix)"
  rm -rf "$work"
  mkdir -p "$work"
  if ! dpkg-source -x "$deps_sources/$name"_*.dsc "$work/source" >"$work/build.log" 2>&1 \
    || ! (cd "$work/source" && "deps_build_$name") >>"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    log "building $title failed; the whole log is $work/build.log"
    exit 1
  fi
  mkdir -p "$ZUTILS_DEPS_DIR"
  mv "$dest" "$prefix"
  rm -rf "$work"
  rmdir "$ZUTILS_DEPS_DIR.work" 2>/dev/null || true
  log "$title built in $(( $(date +%s) - started ))s, $(du -sh "$prefix" | cut -f1) installed"
}

# OpenSSL as DLLs (libcrypto-3-x64.dll, libssl-3-x64.dll, the legacy provider
# lib/ossl-modules/legacy.dll).  The folders compiled into the DLLs (OPENSSLDIR
# <prefix>/ssl, ENGINESDIR <prefix>/lib/engines-3, MODULESDIR
# <prefix>/lib/ossl-modules) are the cache's own, given with the drive Z:, which
# is Wine's view of the Linux root: no user can create them on C:, and a program
# that loads providers sets its own search path anyway.  No configuration file
# is read unless a program asks for one.
deps_build_openssl() {
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
      --prefix="Z:$prefix" --openssldir=ssl --libdir=lib \
      shared no-tests no-apps no-docs no-autoload-config \
    && make -j"$jobs" \
    && make install_sw install_ssldirs DESTDIR="$dest.tmp/" \
    && mv "$dest.tmp/Z:$prefix" "$dest"
}

# Google Benchmark as a static library with its CMake package
# (lib/cmake/benchmark, target benchmark::benchmark).  Debian's source reads no
# Git tags: GIT_VERSION v0.0.0 makes it take the version of its project().
deps_build_benchmark() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DGIT_VERSION=v0.0.0 \
      -DCMAKE_TOOLCHAIN_FILE="$project/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
      -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
      -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF \
    && cmake --build build -j "$jobs" \
    && DESTDIR="$dest.tmp" cmake --install build \
    && mv "$dest.tmp$prefix" "$dest"
}
