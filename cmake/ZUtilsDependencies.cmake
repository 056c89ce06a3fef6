# The Windows builds of OpenSSL 3 and Google Benchmark, made once from Debian's
# source packages by tools/in-root/deps.sh and kept outside the checkout.  The
# scripts pass their folder at configure time (-DZUTILS_DEPS_DIR=...) and
# export it as an environment variable for a configure run by hand.
#
# What this gives the rest of the build:
#   ZUtils::OpenSSLHeaders   OpenSSL's headers only.  The library compiles
#                            against them for types and constants but never
#                            links libssl or libcrypto: a program hands it
#                            OpenSSL's entry points.
#   ZUTILS_OPENSSL_DIR       the OpenSSL installation (bin/, include/, lib/).
#   ZUTILS_OPENSSL_RUNTIME   the files a program needs beside it to load
#                            OpenSSL: libcrypto-3-x64.dll, libssl-3-x64.dll and
#                            the legacy provider legacy.dll (older PKCS #12
#                            files with RC2 need it).
#   zutils_openssl_runtime   a target, part of the default build, that copies
#                            those files into ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
#                            beside every program; zutils_use_openssl_runtime()
#                            makes a program depend on it, so building only
#                            that program brings them too.
#   benchmark::benchmark, benchmark::benchmark_main   Google Benchmark (static).
#
# Finding legacy.dll at run time: the module folder compiled into
# libcrypto-3-x64.dll is ${ZUTILS_OPENSSL_DIR}/lib/ossl-modules with the drive
# Z: (Wine's view of the Linux root, so it exists only on the build machine),
# and OPENSSLDIR is ${ZUTILS_OPENSSL_DIR}/ssl the same way.  A program that
# loads providers therefore sets the search path to its own folder first,
# with OSSL_PROVIDER_set_default_search_path(NULL, <folder of the .exe>),
# then loads "legacy" (and "default").  No configuration file is read unless
# the program loads one.

set(ZUTILS_DEPS_DIR "$ENV{ZUTILS_DEPS_DIR}" CACHE PATH
  "Folder of the dependency builds (openssl/, benchmark/) made by tools/in-root/deps.sh")
if(NOT IS_DIRECTORY "${ZUTILS_DEPS_DIR}/openssl" OR NOT IS_DIRECTORY "${ZUTILS_DEPS_DIR}/benchmark")
  message(FATAL_ERROR
    "ZUTILS_DEPS_DIR (\"${ZUTILS_DEPS_DIR}\") does not hold the OpenSSL and Google Benchmark builds. "
    "Configure through the project's scripts (tools/test, tools/root-run, tools/shell): they build "
    "both once from Debian's source packages and pass -DZUTILS_DEPS_DIR=<folder>.")
endif()

set(ZUTILS_OPENSSL_DIR "${ZUTILS_DEPS_DIR}/openssl")
add_library(ZUtils::OpenSSLHeaders INTERFACE IMPORTED)
set_target_properties(ZUtils::OpenSSLHeaders PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZUTILS_OPENSSL_DIR}/include")

set(ZUTILS_OPENSSL_RUNTIME
  "${ZUTILS_OPENSSL_DIR}/bin/libcrypto-3-x64.dll"
  "${ZUTILS_OPENSSL_DIR}/bin/libssl-3-x64.dll"
  "${ZUTILS_OPENSSL_DIR}/lib/ossl-modules/legacy.dll")
set(copies)
foreach(file IN LISTS ZUTILS_OPENSSL_RUNTIME)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: the OpenSSL build in ${ZUTILS_OPENSSL_DIR} is incomplete")
  endif()
  cmake_path(GET file FILENAME name)
  set(copy "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}")
  add_custom_command(OUTPUT "${copy}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${copy}"
    DEPENDS "${file}" VERBATIM)
  list(APPEND copies "${copy}")
endforeach()
add_custom_target(zutils_openssl_runtime ALL DEPENDS ${copies})

# zutils_use_openssl_runtime(<target>...): the programs load OpenSSL at run time.
function(zutils_use_openssl_runtime)
  foreach(target IN LISTS ARGN)
    add_dependencies(${target} zutils_openssl_runtime)
  endforeach()
endfunction()

find_package(benchmark CONFIG REQUIRED
  PATHS "${ZUTILS_DEPS_DIR}/benchmark" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
