# cmake -DCOMPILER=<c++> -DCHECKS=<SdkMacroNameChecks.h> -DHEADERS=<h;...> -P SdkMacroScan.cmake
#
# Lists the identifiers of the public headers that <windows.h>, <winsock2.h>,
# <shlwapi.h> or <winspool.h> define as macros, in either character width,
# and fails unless SdkMacroNameChecks.h calls each of them. Names written in
# capitals or with a leading underscore are the platform's own (WINAPI,
# INVALID_HANDLE_VALUE, __declspec) and are left out; every other one is a
# name the library declares or a width-dependent call, and either breaks in
# a program that includes those headers unless the header guards it.
set(work ${CMAKE_CURRENT_BINARY_DIR}/sdk-macro-scan)
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/sdk.cpp
  "#include <winsock2.h>\n#include <windows.h>\n#include <shlwapi.h>\n#include <winspool.h>\n")

foreach(width IN ITEMS "" "-DUNICODE;-D_UNICODE")
  execute_process(COMMAND ${COMPILER} -x c++ -std=c++20 ${width} -E -dM ${work}/sdk.cpp
    OUTPUT_VARIABLE defines RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the platform's headers do not preprocess")
  endif()
  string(REGEX MATCHALL "#define [A-Za-z_][A-Za-z0-9_]*" names "${defines}")
  foreach(name IN LISTS names)
    string(SUBSTRING "${name}" 8 -1 name)
    set(sdk_macro_${name} TRUE)
  endforeach()
endforeach()

file(READ ${CHECKS} checks)
set(unchecked)
foreach(header IN LISTS HEADERS)
  # Comments go with the compiler's own reading; no macro is expanded.
  execute_process(COMMAND ${COMPILER} -x c++ -fpreprocessed -dD -E -P ${header}
    OUTPUT_VARIABLE text ERROR_VARIABLE ignored RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${header} does not read")
  endif()
  string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "" text "${text}")
  string(REGEX REPLACE "'([^'\\\\]|\\\\.)*'" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" identifiers "${text}")
  list(REMOVE_DUPLICATES identifiers)
  foreach(name IN LISTS identifiers)
    if(NOT sdk_macro_${name} OR name MATCHES "^_" OR NOT name MATCHES "[a-z]")
      continue()
    endif()
    message(STATUS "${header}: ${name} is a macro of the platform's headers")
    if(NOT checks MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
      list(APPEND unchecked "${header}: ${name}")
    endif()
  endforeach()
endforeach()

if(unchecked)
  list(JOIN unchecked "\n  " unchecked)
  message(FATAL_ERROR "Public names that the platform's headers define as macros, not called in "
    "${CHECKS}:\n  ${unchecked}\nKeep each name working in both include orders "
    "(push_macro/undef around the declaration and forwarders for the W and A spellings, as "
    "IInternetAddress.h does for SetPort) and call it there.")
endif()
