/*
 * Runs a Schannel client and server against each other in memory and records what a context
 * reports. A test calls Make for two fresh contexts, or Establish to take them through the
 * handshake as well; Client and Server dereference that shared pair, so one of the two must come
 * first. DecryptOnce and Code turn the outcome of a call into plain values to compare, while a
 * TraceRecorder set as a context's sink keeps copies of its trace messages for later lookup by
 * code.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TlsMemoryPair.h"
#include "TlsTestSupport.h"
#include "zutils/IBuffer.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSspiSslUserContext.h"
#include "zutils/ZStatusCodes.h"

// What a context traced through its user sink.
class TraceRecorder : public ZUnknown<ISslUserContextSink> {
public:
    struct Event {
        std::uint32_t code;
        std::uint32_t level;
        std::vector<std::wstring> inserts;
        std::size_t dataLength;
    };

    // Recorded with length 0, so dataLength alone does not tell a message without data from one
    // whose data was empty.
    void OnTrace(IReportMessageParams* message, std::uint32_t level) override { Note(message, level, 0); }
    void OnTraceData(IReportMessageParams* message, std::int32_t level, const std::uint8_t*,
                     std::uint64_t length) override
    {
        Note(message, static_cast<std::uint32_t>(level), static_cast<std::size_t>(length));
    }

    // Returns copies in order of arrival, so the caller can read them without the lock while
    // further traces come in. Empty when the code was never traced.
    std::vector<Event> Of(std::uint32_t code)
    {
        std::lock_guard hold(lock);
        std::vector<Event> found;
        for (const Event& event : events) {
            if (event.code == code)
                found.push_back(event);
        }
        return found;
    }

private:
    void Note(IReportMessageParams* message, std::uint32_t level, std::size_t length)
    {
        Event event{message->GetCode(), level, {}, length};
        // A null list means no inserts; the event is still recorded.
        if (const std::vector<ZUnicodeString>* inserts = message->GetInserts()) {
            for (const ZUnicodeString& insert : *inserts)
                event.inserts.emplace_back(static_cast<const wchar_t*>(insert));
        }
        // Held only for the append: the message is read and its strings copied before this.
        std::lock_guard hold(lock);
        events.push_back(std::move(event));
    }

    std::mutex lock;
    std::vector<Event> events;
};

// One Decrypt call's answer.
struct DecryptResult {
    bool ok = false;
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    std::string data;
    std::uint32_t error = 0;
};

// A Schannel client and server in memory over the checking provider table,
// the test CA trusted.
class SchannelTest : public SchannelChecked<> {
protected:
    static constexpr std::uint32_t tls12 = ZSslPolicy::Tls12;

    void TearDown() override
    {
        // As a member, pair would otherwise live until the fixture's destructor, so its contexts
        // are released here, ahead of the base class's teardown.
        pair.reset();
        SchannelChecked::TearDown();
    }

    ZSspiTestTable& Table() { return checks.Table(); }
    const SecurityFunctionTableW& Provider() { return checks.Table().Provider(); }

    // A pair of fresh contexts; the server presents serverKey.
    void Make(std::uint32_t clientPolicy = tls12, std::uint32_t serverPolicy = tls12,
              const wchar_t* serverKey = L"localhost.pfx", const wchar_t* clientKey = nullptr)
    {
        const TlsProvider& schannel = SchannelProvider();
        // On a repeated call the new pair is built before the assignment destroys the old one.
        pair = std::make_unique<TlsMemoryPair>(schannel.make(false, clientKey, clientPolicy),
                                               schannel.make(true, serverKey, serverPolicy));
    }

    // A pair whose handshake has completed.
    void Establish(std::uint32_t clientPolicy = tls12, std::uint32_t serverPolicy = tls12)
    {
        Make(clientPolicy, serverPolicy);
        const TlsMemoryPair::Outcome outcome = pair->Handshake();
        // A failure here returns from Establish only; the test body goes on unless it checks for
        // it.
        ASSERT_TRUE(outcome.Succeeded()) << std::hex << "client 0x" << outcome.clientError << ", server 0x"
                                         << outcome.serverError;
    }

    ZSslUserContextBase& Client() { return *pair->Client(); }
    ZSslUserContextBase& Server() { return *pair->Server(); }

    // The code of the context's last error, or 0 when it holds none.
    static std::uint32_t Code(ZSslUserContextBase& context)
    {
        return context.GetLastError() != nullptr ? context.GetLastError()->GetCode() : 0;
    }

    // One Decrypt of bytes (copied into a receive buffer of their own; null
    // for none) into a reader's buffer of room bytes.
    static DecryptResult DecryptOnce(ZSslUserContextBase& context, const std::string* bytes, std::size_t room = 4096,
                                     std::vector<std::uint8_t>* input = nullptr)
    {
        std::vector<std::uint8_t> own;
        // With input, Decrypt works directly on the caller's vector and bytes only has to be
        // non-null. The caller can then pass on what remains, starting at result.consumed.
        std::vector<std::uint8_t>& current = input != nullptr ? *input : own;
        if (bytes != nullptr && input == nullptr)
            current.assign(bytes->begin(), bytes->end());
        static std::uint8_t nothing = 0;
        // An empty vector's data() may be null, so a dummy address keeps empty input distinct from
        // no input; the length is 0 either way.
        const std::uint8_t* in = bytes == nullptr ? nullptr : (current.empty() ? &nothing : current.data());
        ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(room, true));
        DecryptResult result;
        result.ok = context.Decrypt(in, current.size(), out.get(), &result.consumed, &result.state);
        result.data.assign(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
        result.error = Code(context);
        return result;
    }

    // A reference is never null, so an empty string here means empty input, not absent input.
    static DecryptResult DecryptOnce(ZSslUserContextBase& context, const std::string& bytes, std::size_t room = 4096)
    {
        return DecryptOnce(context, &bytes, room);
    }

    static std::string Bytes(IBuffer* buffer)
    {
        return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
    }

    std::unique_ptr<TlsMemoryPair> pair;
};
