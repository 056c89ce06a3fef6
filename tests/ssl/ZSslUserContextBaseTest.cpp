/*
 * Tests what TLS contexts share through their common base: the stored target name, plaintext kept
 * back when a buffer is full, the last status, traces to the user's sink, the handshake flag and
 * the session cache holder. A subclass of the scripted context makes the base's helpers callable,
 * so most tests need no handshake. Plaintext goes in through DeliverPlain, and what does not fit
 * comes out through later HandOutPlainRest calls. A session cache holder is taken from one context
 * and given to another, which accepts it only if provider and side match.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZFreeRecorder.h"
#include "ZScriptedContext.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZModuleHandles.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZStatusCodes.h"

namespace {

// The base's helpers, reachable from the test.
class OpenContext : public ZScriptedContext {
public:
    using ZScriptedContext::ZScriptedContext;
    using ZSslUserContextBase::AcceptSessionCache;
    using ZSslUserContextBase::DeliverPlain;
    using ZSslUserContextBase::Fail;
    using ZSslUserContextBase::HandOutPlainRest;
    using ZSslUserContextBase::HasPlainRest;
    using ZSslUserContextBase::Record;
    using ZSslUserContextBase::TraceData;
    // The address of the kept bytes, or null when nothing is kept; it lets a test look the block
    // up after it has been freed.
    const void* PlainRestStorage() const { return plainRest ? plainRest->GetData() : nullptr; }
};

// Turns each trace into one line of text holding kind, code, level and any data, so that a single
// string comparison checks the whole call.
class TraceRecorder : public ZUnknown<ISslUserContextSink> {
public:
    void OnTrace(IReportMessageParams* message, std::uint32_t level) override
    {
        lines.push_back("trace " + std::to_string(message->GetCode()) + " " + std::to_string(level));
    }
    void OnTraceData(IReportMessageParams* message, std::int32_t level, const std::uint8_t* data,
                     std::uint64_t length) override
    {
        lines.push_back("data " + std::to_string(message->GetCode()) + " " + std::to_string(level)
                        + " " + std::string(reinterpret_cast<const char*>(data), length));
    }
    std::vector<std::string> lines;
};

// A valid COM object that is not one of the library's cache holders, used to show that holders are
// told apart from other objects.
class ForeignObject : public ZUnknown<IUnknown> {};

std::string Text(IBuffer* buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
}

const std::uint8_t* Bytes(const char* text)
{
    return reinterpret_cast<const std::uint8_t*>(text);
}

}

// Every lower-case host@ becomes host/, also in the middle of a word and more than once. Host@x
// stays as it is because the match is case-sensitive, and an empty name is accepted.
TEST(SslUserContextBase, TargetNameTurnsServiceSeparators)
{
    struct Case {
        const wchar_t* given;
        const wchar_t* stored;
    };
    const Case cases[] = {
        {L"host@server.example", L"host/server.example"},
        {L"www.example.org", L"www.example.org"},
        {L"ahost@a host@b", L"ahost/a host/b"},
        {L"host@", L"host/"},
        {L"Host@x", L"Host@x"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        auto context = ZAdoptRef(new OpenContext);
        EXPECT_TRUE(context->SetTargetName(c.given));
        EXPECT_STREQ(static_cast<const wchar_t*>(context->TargetName()), c.stored) << c.given;
    }
}

TEST(SslUserContextBase, PlaintextThatDoesNotFitIsHandedOutFirstNextTime)
{
    auto context = ZAdoptRef(new OpenContext);
    auto out = ZAdoptRef(new ZBasicBuffer(std::size_t{4}, false));
    // Four of the ten bytes fit; the other six, efghij, are kept by the context.
    EXPECT_EQ(context->DeliverPlain(Bytes("abcdefghij"), 10, out.get()), 4u);
    EXPECT_EQ(Text(out.get()), "abcd");
    EXPECT_TRUE(context->HasPlainRest());

    out->SetDataLength(0);
    EXPECT_TRUE(context->HandOutPlainRest(out.get())) << "two bytes are still kept";
    EXPECT_EQ(Text(out.get()), "efgh");
    // One byte counts as already in the buffer, so only three are free. The last two kept bytes go
    // in behind it, and false says that nothing remains.
    out->SetDataLength(1);
    EXPECT_FALSE(context->HandOutPlainRest(out.get()));
    EXPECT_EQ(Text(out.get()).substr(1), "ij");
    EXPECT_FALSE(context->HasPlainRest());

    out->SetDataLength(0);
    EXPECT_FALSE(context->HandOutPlainRest(out.get())) << "nothing kept, nothing handed out";
    EXPECT_EQ(out->GetDataLength(), 0u);
}

TEST(SslUserContextBase, KeptPlaintextIsWipedWhenFreed)
{
    // Must exist before the context does, so that it is there when the kept block is freed.
    ZFreeRecorder recorder;
    const void* storage;
    {
        auto context = ZAdoptRef(new OpenContext);
        auto out = ZAdoptRef(new ZBasicBuffer(std::size_t{1}, false));
        // One of the twelve bytes fits, so eleven are kept and have to be wiped with the context.
        context->DeliverPlain(Bytes("secret bytes"), 12, out.get());
        storage = context->PlainRestStorage();
        ASSERT_NE(storage, nullptr);
    }
    ZFreeRecorder::Freed freed{};
    // The lookup goes by address only; the freed memory itself is not read.
    ASSERT_TRUE(recorder.Find(storage, freed));
    EXPECT_TRUE(freed.allZero);
}

TEST(SslUserContextBase, FailAndRecordKeepTheStatusInTheLibrarysTable)
{
    auto context = ZAdoptRef(new OpenContext);
    EXPECT_EQ(context->GetLastError()->GetCode(), 0u);
    // Fail always gives false here, which lets a failing step record its status and return in one
    // statement.
    EXPECT_FALSE(context->Fail(ZUTILS_E_NO_PROTOCOL_ALLOWED));
    IReportMessageParams* last = context->GetLastError();
    EXPECT_EQ(last->GetCode(), ZUTILS_E_NO_PROTOCOL_ALLOWED);
    EXPECT_EQ(last->GetModule(), ZLibraryModule());
    // Compares addresses, not codes: the two interfaces must hand out the very same object.
    EXPECT_EQ(static_cast<ISocketCredentials*>(context.get())->GetLastError(), last)
        << "both faces share one record";
    context->Record(0x00090312);
    EXPECT_EQ(context->GetLastError()->GetCode(), 0x00090312u);
}

TEST(SslUserContextBase, TracesReachTheUserSinkOnlyWhenOneIsSet)
{
    auto context = ZAdoptRef(new OpenContext);
    auto sink = ZAdoptRef(new TraceRecorder);
    // Traced before a sink is set, so it is dropped; the single line expected below shows that it
    // is not delivered later either.
    context->TraceData(ZUTILS_I_TLS_HANDSHAKE_RECEIVED, Bytes("hs"), 2);
    context->SetUserSink(sink.get());
    context->TraceData(ZUTILS_I_TLS_HANDSHAKE_SENT, Bytes("out"), 3);
    context->SetUserSink(nullptr);
    context->TraceData(ZUTILS_I_TLS_HANDSHAKE_SENT, Bytes("late"), 4);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], "data " + std::to_string(ZUTILS_I_TLS_HANDSHAKE_SENT) + " 9 out");
}

// The flag is raised by a step that reports the handshake done, and the reset must lower it so
// that the same context can start over.
TEST(SslUserContextBase, ResetHandshakeClearsTheDoneFlag)
{
    auto context = ZAdoptRef(new OpenContext);
    context->Expect({.call = ZScriptedContext::Call::ClientStep, .done = true});
    std::uint8_t* token;
    std::uint64_t length, used;
    ASSERT_TRUE(context->ClientStep(nullptr, 0, &token, &length, &used));
    EXPECT_TRUE(context->IsHandshakeDone());
    context->ResetHandshake();
    EXPECT_FALSE(context->IsHandshakeDone());
}

TEST(SslSessionCache, OnlyTheLibrarysHoldersAreRecognised)
{
    auto holder = ZAdoptRef(new ZSslSessionCacheBase(ZSslProviderOpenSsl, true));
    auto foreign = ZAdoptRef(new ForeignObject);
    EXPECT_EQ(ZSslSessionCacheBase::From(holder.get()).get(), holder.get());
    // The same holder has to be found through its plain IUnknown pointer as well, since that is
    // how AcceptSessionCache is given one.
    EXPECT_EQ(ZSslSessionCacheBase::From(static_cast<IUnknown*>(holder.get())).get(), holder.get());
    EXPECT_FALSE(ZSslSessionCacheBase::From(foreign.get()));
    EXPECT_FALSE(ZSslSessionCacheBase::From(nullptr));
    EXPECT_EQ(holder->GetProviderKind(), ZSslProviderOpenSsl);
    EXPECT_TRUE(holder->IsServer());
}

// A holder that does not match is not used, and the refusal leaves 87 as the last status. The
// context here is a Schannel client, so the second and third cases each differ from it in one
// property only.
TEST(SslSessionCache, AHolderOfAnotherProviderOrSideIsIgnored)
{
    struct Case {
        const char* name;
        bool foreign;
        std::uint32_t kind;
        bool server;
        bool accepted;
    };
    const Case cases[] = {
        {"same provider and side", false, ZSslProviderSchannel, false, true},
        {"other provider", false, ZSslProviderOpenSsl, false, false},
        {"other side", false, ZSslProviderSchannel, true, false},
        {"not a holder", true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = ZAdoptRef(new OpenContext(false));
        ZRef<IUnknown> given = c.foreign ? ZRef<IUnknown>(ZAdoptRef(new ForeignObject))
                                         : ZRef<IUnknown>(ZAdoptRef(new ZSslSessionCacheBase(c.kind, c.server)));
        ZRef<ZSslSessionCacheBase> taken = context->AcceptSessionCache(given.get());
        EXPECT_EQ(static_cast<bool>(taken), c.accepted);
        EXPECT_EQ(context->GetLastError()->GetCode(), c.accepted ? 0u : 87u);
    }
    // Passing no holder gives an empty result too, but unlike a mismatch it leaves the last status
    // at 0.
    auto context = ZAdoptRef(new OpenContext(false));
    EXPECT_FALSE(context->AcceptSessionCache(nullptr));
    EXPECT_EQ(context->GetLastError()->GetCode(), 0u) << "no holder is no failure";
}

TEST(SslSessionCache, AHolderOutlivesTheContextItCameFrom)
{
    ZRef<IUnknown> shared;
    {
        auto first = ZAdoptRef(new OpenContext(false));
        first->SetSessionCache(ZAdoptRef(new ZSslSessionCacheBase(ZSslProviderSchannel, false)).get());
        // The caller gets a reference of its own, which keeps the holder alive when the first
        // context goes at the end of this block.
        ASSERT_TRUE(first->GetSessionCache(shared.put()));
    }
    auto second = ZAdoptRef(new OpenContext(false));
    second->SetSessionCache(shared.get());
    // The second context must use the same object, not merely an equal one, or the two would not
    // share sessions.
    EXPECT_EQ(second->AcceptedCache().get(), ZSslSessionCacheBase::From(shared.get()).get());
}
