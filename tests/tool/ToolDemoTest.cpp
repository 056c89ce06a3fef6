// zutils demo.
#include <gtest/gtest.h>

#include "ToolProcess.h"
#include "ZKeyContainerLock.h"

namespace {

TEST(ToolDemo, RunsEveryPartAndAgrees)
{
    // The demo makes a key for its TLS server's certificate.
    ZKeyContainerLock keys;
    // Size 1 is what the "1.00 MiB" lines below report. The larger time limit leaves room for
    // making the key and for all the transfers.
    const ToolResult result = RunTool({"demo", "--size", "1"}, "", 120000);
    EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
    // Each part is looked for on its own, so their order is not checked. Texts that lead up to a
    // port stop just before it, because it changes from run to run.
    for (const char* part : {"Text\n", "Network (loopback only)\n", "Settings (INI files in a temporary folder)\n",
                             "raw socket: 1.00 MiB sent and echoed back", "CONNECT tunnel: 1.00 MiB sent and echoed back",
                             "the proxy was asked: CONNECT 127.0.0.1:",
                             "TLS echo server (Schannel) on 127.0.0.1:",
                             "Schannel client: raw socket -> CONNECT tunnel through 127.0.0.1:",
                             "Schannel client: 1.00 MiB sent and echoed back",
                             "OpenSSL client: raw socket -> CONNECT tunnel through 127.0.0.1:",
                             "OpenSSL client: 1.00 MiB sent and echoed back",
                             "    peer certificate: CN=localhost, O=ZUtils demo; issued by localhost; expires ",
                             "temporary folder removed: yes"})
        EXPECT_NE(result.out.find(part), std::string::npos) << part;
    // The refusal reads whole: a code whose text needs no inserts.
    const std::string refusal = "raw socket to 192.0.2.1:9: refused before any packet was sent: " +
                                LibraryText(WSAEACCES) + " (0x0000271D)\n";
    // 0x271D is 10013, the value of WSAEACCES.
    EXPECT_NE(result.out.find(refusal), std::string::npos) << result.out;
    // "%1" in the output would be a message insert that was left unfilled.
    EXPECT_EQ(result.out.find("%1"), std::string::npos) << result.out;
    // Both clients checked the run's certificate and said so.
    const std::string verified = "    certificate: verified for localhost\n";
    // The second search starts one character after the first match, so a single occurrence ends in
    // npos: the line has to be there twice, once for each client.
    const std::size_t first = result.out.find(verified);
    ASSERT_NE(first, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(verified, first + 1), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("MISMATCH"), std::string::npos) << result.out;
    // The closing line is 19 characters with its newline. The size is tested first because size()
    // - 19 would wrap round on shorter output and make substr throw.
    EXPECT_TRUE(result.out.size() > 20 && result.out.substr(result.out.size() - 19) == "Everything agrees.\n")
        << result.out;
}

}  // namespace
