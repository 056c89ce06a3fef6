/*
 * Copies bytes both ways between a source handle and a socket until the peer ends its side or
 * something stops it. Send runs on its own thread and feeds the socket, while the loop in Relay
 * receives, passes data to Deliver and watches the timers. The two sides communicate through the
 * atomics in Shared, which the thread co-owns together with the socket, so it can safely outlast
 * the loop. Relay alone fills in the result, and it marks the relay abandoned before closing the
 * socket.
 */
#include "support/Relay.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/BlockingSocket.h"
#include "support/Output.h"
#include "support/Waiting.h"
#include "zutils/ZStatusCodes.h"

namespace tool {

namespace {

constexpr DWORD chunkSize = 256 * 1024;
// How long a lingering relay waits for the peer's answer to its end.
constexpr ULONGLONG endAnswerMs = 5000;

// What the sending thread and the receiving loop share. The sending thread
// keeps it alive on its own: it may still sit in a read of standard input
// when the relay is over, and is then left behind to end with the process.
struct Shared {
    Shared(std::shared_ptr<BlockingSocket> socket, bool linger) : socket(std::move(socket)), linger(linger) {}
    std::shared_ptr<BlockingSocket> socket;
    // The receiving loop ends the sending side once source has ended.
    const bool linger;
    // Set only when lingering: it passes the job of ending the session from the thread to the
    // loop.
    std::atomic<bool> sourceEnded{false};
    std::atomic<std::uint64_t> sent{0};
    // Stamped by both directions, so traffic either way counts as activity.
    std::atomic<ULONGLONG> lastActivity{GetTickCount64()};
    std::atomic<std::uint32_t> error{0};
    // Set as the thread's last step on its normal way out; Relay reads it to choose between
    // joining and detaching.
    std::atomic<bool> finished{false};
    // Set once the relay is over; the sending thread then touches nothing.
    std::atomic<bool> abandoned{false};
};

void Send(std::shared_ptr<Shared> shared, HANDLE source)
{
    std::vector<std::uint8_t> chunk(chunkSize);
    for (;;) {
        DWORD count = 0;
        const BOOL ok = ReadFile(source, chunk.data(), chunkSize, &count, nullptr);
        // The read can block until long after the relay has ended, so this is tested before the
        // result is used.
        if (shared->abandoned)
            return;
        // A broken pipe only means that the program feeding the input has closed its end, which
        // counts as the end of source.
        if (!ok && GetLastError() != ERROR_BROKEN_PIPE) {
            shared->error = GetLastError();
            break;
        }
        if (!ok || count == 0) {
            if (shared->linger)
                shared->sourceEnded = true;
            else
                shared->socket->ShutdownSend();
            break;
        }
        if (const std::uint32_t error = shared->socket->Write(chunk.data(), count, Deadline::Never()); error != 0) {
            // Once the relay is abandoned, a failed write is just the effect of closing the socket
            // and is not recorded.
            if (!shared->abandoned)
                shared->error = error;
            break;
        }
        shared->sent += count;
        shared->lastActivity = GetTickCount64();
    }
    shared->finished = true;
}

bool Deliver(HANDLE sink, const std::vector<std::uint8_t>& data)
{
    // Standard output goes through WriteBytes so that it shares the lock with the other output.
    if (sink == nullptr)
        return WriteBytes(data.data(), data.size());
    const std::uint8_t* bytes = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(sink, bytes, static_cast<DWORD>(left), &written, nullptr) || written == 0)
            return false;
        bytes += written;
        left -= written;
    }
    return true;
}

}  // namespace

RelayResult Relay(const std::shared_ptr<BlockingSocket>& connection, const RelaySettings& settings)
{
    BlockingSocket& socket = *connection;
    RelayResult result;
    auto shared = std::make_shared<Shared>(connection, settings.lingerSeconds > 0);
    ULONGLONG endSentAt = 0;
    const ULONGLONG start = GetTickCount64();
    std::thread sender(Send, shared, settings.source);
    ProgressLine progress(Stream::Err);
    std::vector<std::uint8_t> data;
    ULONGLONG lastShown = 0;
    for (;;) {
        // The short deadline brings the loop round about five times a second even when nothing
        // arrives, so that sender errors, timers and progress are still handled.
        const WaitOutcome outcome = socket.WaitForData(Deadline::After(0.2));
        if (outcome == WaitOutcome::Interrupted) {
            result.error = ERROR_CANCELLED;
            break;
        }
        // The sending thread cannot end the loop itself; its error is picked up here on the next
        // round.
        if (shared->error != 0) {
            result.error = shared->error;
            result.where = "sending";
            break;
        }
        if (outcome == WaitOutcome::Ready) {
            bool closed = false;
            data.clear();
            if (const std::uint32_t error = socket.ReadAvailable(data, closed); error != 0) {
                result.error = error;
                result.where = "receiving";
                break;
            }
            if (closed)
                break;
            if (!Deliver(settings.sink, data)) {
                // A write that stores nothing may leave no error code, and result.error must not
                // stay 0, which would mean success.
                result.error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
                result.where = "writing what was received";
                break;
            }
            result.received += data.size();
            shared->lastActivity = GetTickCount64();
        }
        const ULONGLONG now = GetTickCount64();
        if (shared->sourceEnded && endSentAt == 0 && now - shared->lastActivity > settings.lingerSeconds * 1000) {
            if (const std::uint32_t error = socket.ShutdownSend(); error != 0) {
                result.error = error;
                result.where = "ending the session";
                break;
            }
            // A value other than 0 also keeps the session from being ended twice.
            endSentAt = now;
        }
        // The loop goes on receiving while it waits for the answer. Running out of time here is a
        // normal end, so the error stays 0.
        if (endSentAt != 0 && now - endSentAt > endAnswerMs)
            break;
        if (settings.idleSeconds > 0 && now - shared->lastActivity > settings.idleSeconds * 1000) {
            result.error = ZUTILS_E_TIMED_OUT;
            break;
        }
        if (settings.progress && now - lastShown >= 200) {
            lastShown = now;
            progress.Show("sent " + FormatBytes(shared->sent) + ", received " + FormatBytes(result.received));
        }
    }
    // Drawn once more because the last line shown may be up to 200 ms behind the final totals.
    if (settings.progress)
        progress.Show("sent " + FormatBytes(shared->sent) + ", received " + FormatBytes(result.received));
    progress.Finish();
    // This must come before Close: a write that fails because of the closing then finds the flag
    // set.
    shared->abandoned = true;
    socket.Close();
    // Joining an unfinished thread could hang for as long as standard input stays silent, so it is
    // detached and lives on with its own share of the state.
    if (shared->finished)
        sender.join();
    else
        sender.detach();
    result.sent = shared->sent;
    result.seconds = (GetTickCount64() - start) / 1000.0;
    return result;
}

std::string RelaySummary(const RelayResult& result, bool withThroughput)
{
    std::string summary = "sent " + FormatBytes(result.sent) + ", received " + FormatBytes(result.received);
    if (!withThroughput)
        return summary;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
    // The rate counts both directions: 4 MiB each way in 0.21 s is 8 / 0.21, or 38.1 MiB/s.
    return summary + " in " + seconds + " (" + FormatRate(result.sent + result.received, result.seconds) + ")";
}

}  // namespace tool
