# The openssl s_server peers (openssl-peers.sh beside this file): started by
# a ctest setup fixture once the test PKI exists, stopped by its cleanup.
set(zutils_peers_folder ${CMAKE_BINARY_DIR}/peers)
add_test(NAME ssl.peers.start
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/openssl-peers.sh start ${zutils_peers_folder} ${CMAKE_BINARY_DIR}/pki)
set_tests_properties(ssl.peers.start PROPERTIES FIXTURES_SETUP zutils_openssl_peers
  FIXTURES_REQUIRED zutils_pki TIMEOUT 60)
add_test(NAME ssl.peers.stop COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/openssl-peers.sh stop ${zutils_peers_folder})
set_tests_properties(ssl.peers.stop PROPERTIES FIXTURES_CLEANUP zutils_openssl_peers TIMEOUT 30)

# zutils_require_openssl_peers(<test program target> <name regex>): the
# program's discovered tests whose names match run with the peers up (and
# the test PKI, which the peers use).
function(zutils_require_openssl_peers target pattern)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_peers.cmake)
  file(WRITE ${script}
    "set(zutils_peer_tests \${${target}_TESTS})\n"
    "list(FILTER zutils_peer_tests INCLUDE REGEX \"${pattern}\")\n"
    "if(zutils_peer_tests)\n"
    "  set_tests_properties(\${zutils_peer_tests} PROPERTIES FIXTURES_REQUIRED \"zutils_pki;zutils_openssl_peers\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
