#pragma once

// The tool's tests check where `connect` would go without anything leaving
// the machine: with the environment variable ZUTILS_TOOL_TEST_STOP_CONNECTS
// set (to any text), every connect that the host's destination rule allows
// is stopped before its socket is made, with a line on standard error that
// names the destination, and fails with ERROR_NETWORK_ACCESS_DENIED. Without
// the variable nothing changes.
namespace tool {

void InstallTestSeam();

}  // namespace tool
