# The openssl s_server peers of the OpenSSL tests: a ctest setup fixture
# starts them in <build>/openssl-peers (after the test PKI is made), a
# cleanup fixture ends them once the tests that need them have run.
add_test(NAME openssl.peers.start
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/start-peers.sh ${CMAKE_BINARY_DIR}/openssl-peers ${CMAKE_BINARY_DIR}/pki)
set_tests_properties(openssl.peers.start PROPERTIES
  FIXTURES_SETUP zutils_openssl_peers FIXTURES_REQUIRED zutils_pki TIMEOUT 60)
add_test(NAME openssl.peers.stop COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/stop-peers.sh ${CMAKE_BINARY_DIR}/openssl-peers)
set_tests_properties(openssl.peers.stop PROPERTIES FIXTURES_CLEANUP zutils_openssl_peers TIMEOUT 60)

# zutils_require_openssl_peers(<test program target>): every test of the
# program runs with the test PKI and the peers (this replaces what
# zutils_require_test_pki set for it).
function(zutils_require_openssl_peers target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_peers.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED \"zutils_pki;zutils_openssl_peers\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
