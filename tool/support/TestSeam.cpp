/*
 * Prints and refuses each connect that reaches the host's connect hook, once an environment
 * variable has switched this on.
 */
#include "support/TestSeam.h"

#include <windows.h>

#include "support/Output.h"
#include "zseam/ZHostConnectSeam.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZString.h"

namespace tool {

namespace {

std::uint32_t StopConnect(IInternetAddress* destination)
{
    ZString text;
    destination->ToString(text, true);
    PrintError(std::string("zutils: test seam: stopped the connect to ") + static_cast<const char*>(text) + "\n");
    return ERROR_NETWORK_ACCESS_DENIED;
}

}  // namespace

void InstallTestSeam()
{
    // A null buffer makes the call return the size needed, so an empty value still gives 1.
    if (GetEnvironmentVariableW(L"ZUTILS_TOOL_TEST_STOP_CONNECTS", nullptr, 0) != 0)
        ZSetHostConnectSeam(&StopConnect);
}

}  // namespace tool
