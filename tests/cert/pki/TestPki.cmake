# The test PKI (README.md beside this file): a ctest setup fixture that makes
# it afresh in <build>/pki with the openssl command, and the tests that need it.

add_test(NAME cert.pki COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-pki.sh ${CMAKE_BINARY_DIR}/pki)
set_tests_properties(cert.pki PROPERTIES FIXTURES_SETUP zutils_pki TIMEOUT 120)

# zutils_require_test_pki(<test program target>...): every test discovered in
# those programs runs after the fixture. The discovered names are known only
# when ctest runs, so the property is set by a script ctest includes after
# the program's own list.
function(zutils_require_test_pki)
  foreach(target IN LISTS ARGN)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_pki.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED zutils_pki)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()
