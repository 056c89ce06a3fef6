#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ZRecordingSink.h"
#include "zhost/ZHostServices.h"
#include "zutils/ISocket.h"

class ZHostDispatcher;

// The std::thread id of the dispatcher's thread, found by running a
// procedure there.
std::thread::id DispatcherThread(ZHostDispatcher* dispatcher);

// Runs host's dispatcher until everything posted so far has run.
void FlushDispatcher(ZHostDispatcher* dispatcher);

// Posts callback to run on dispatcher's thread later, without waiting.
void PostCallback(ZHostDispatcher* dispatcher, std::function<void()> callback);

// A new socket of host with sink set; the caller releases it.
ISocket* NewSocket(ZHostServices& host, ISocketSink* sink);

// ConnectByName to the loopback address of family and port, then waits for
// the one OnConnect that must follow (the sink's next event): its error, or
// a failure of the test when none comes.
std::uint32_t ConnectAndWait(ISocket* socket, ZRecordingSink* sink, int family, std::uint16_t port);

// The next event of sink after the count it had before (waits for it).
ZSinkEvent NextEvent(ZRecordingSink* sink, std::size_t before);

// A host for one test, started or the test fails.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host.GetStartError(), 0u); }
    ZHostServices host;
};

class HostFamilyTest : public HostTest, public ::testing::WithParamInterface<int> {};

std::string FamilyParamName(const ::testing::TestParamInfo<int>& info);
