# cmake -DSTEP=<install|check|build> ... -P PackageSteps.cmake
#
# install: BUILD_TREE installed afresh into PREFIX.
# check:   the headers in PREFIX name none of the library's test seams.
# build:   SOURCE configured afresh into BINARY with TOOLCHAIN and GENERATOR
#          against the package in PREFIX, and built.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGV " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${PREFIX})
elseif(STEP STREQUAL "check")
  file(GLOB_RECURSE headers ${PREFIX}/include/*)
  if(NOT headers)
    message(FATAL_ERROR "no headers in ${PREFIX}/include")
  endif()
  set(found)
  foreach(header IN LISTS headers)
    file(STRINGS ${header} lines REGEX "zseam|ZSetFileWriteFault|ZFileWriteFaultPending|ZSetFreeObserver|ZFreeObserver")
    foreach(line IN LISTS lines)
      list(APPEND found "${header}: ${line}")
    endforeach()
  endforeach()
  if(found)
    list(JOIN found "\n  " found)
    message(FATAL_ERROR "installed headers refer to the test seams:\n  ${found}")
  endif()
elseif(STEP STREQUAL "build")
  file(REMOVE_RECURSE ${BINARY})
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DZUtils_DIR=${PREFIX}/lib/cmake/ZUtils)
  run(${CMAKE_COMMAND} --build ${BINARY} -j 2)
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
