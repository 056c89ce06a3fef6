#include "OrderedReader.h"

#include <algorithm>

#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"

OrderedReader::OrderedReader(ISocket* socket, std::vector<std::uint8_t> expected, std::size_t readSize,
                             unsigned outstanding)
    : socket(socket), expected(std::move(expected)), readSize(readSize), outstanding(outstanding)
{
    StreamChecksum whole;
    whole.Add(this->expected.data(), this->expected.size());
    result.expectedChecksum = whole.Value();
}

void OrderedReader::Start()
{
    for (unsigned i = 0; i < outstanding; ++i)
        IssueRead();
}

// The socket fills reads in the order their Read calls reach it, so the
// issue number and the call must not be separated: two completions on two
// workers issuing at once would otherwise swap their places in the stream.
void OrderedReader::IssueRead()
{
    const Monitor::Guard guard(monitor);
    if (ended || stopped)
        return;
    const std::uint64_t cookie = nextCookie++;
    ++result.readsIssued;
    const ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(readSize, false));
    socket->Read(cookie, buffer.get());
}

void OrderedReader::WriteAll(const std::vector<std::uint8_t>& bytes, std::size_t chunk)
{
    std::vector<std::size_t> pieces;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk)
        pieces.push_back(std::min(chunk, bytes.size() - offset));
    WritePieces(bytes, pieces);
}

void OrderedReader::WritePieces(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& pieces)
{
    {
        const Monitor::Guard guard(monitor);
        writesIssued += pieces.size();
    }
    std::size_t offset = 0;
    for (std::size_t piece : pieces) {
        const ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(bytes.data() + offset, piece, false));
        socket->Write(offset, buffer.get());
        offset += piece;
    }
}

void OrderedReader::OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    bool again = false;
    {
        const Monitor::Guard guard(monitor);
        ++result.readsCompleted;
        if (!completed.insert(cookie).second || cookie >= nextCookie) {
            ++result.duplicates;
        } else {
            Arrival arrival{error, {}};
            if (error == 0) {
                const std::uint8_t* data = buffer->GetData();
                arrival.data.assign(data, data + buffer->GetDataLength());
            }
            again = error == 0 && !arrival.data.empty();
            early.emplace(cookie, std::move(arrival));
            TakeInOrder();
        }
    }
    monitor.NotifyAll();
    if (again)
        IssueRead();
}

void OrderedReader::TakeInOrder()
{
    for (auto next = early.find(nextToDeliver); next != early.end(); next = early.find(nextToDeliver)) {
        const Arrival& arrival = next->second;
        if (ended) {
            result.laterErrors.push_back(arrival.error);
        } else if (arrival.error != 0 || arrival.data.empty()) {
            // The stream ends at the first read, in issue order, that failed
            // or found the peer gone; the reads issued after it only
            // confirm that.
            ended = true;
            result.endError = arrival.error;
            result.peerClosed = arrival.error == 0;
        } else {
            Deliver(arrival.data);
        }
        early.erase(next);
        ++nextToDeliver;
    }
}

void OrderedReader::Deliver(const std::vector<std::uint8_t>& data)
{
    for (std::size_t i = 0; i < data.size() && result.firstMismatch < 0; ++i) {
        const std::uint64_t at = result.received + i;
        if (at >= expected.size() || data[i] != expected[at])
            result.firstMismatch = static_cast<std::int64_t>(at);
    }
    checksum.Add(data.data(), data.size());
    result.received += data.size();
    result.receivedChecksum = checksum.Value();
}

void OrderedReader::OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t bytes)
{
    {
        const Monitor::Guard guard(monitor);
        ++writesCompleted;
        result.written += bytes;
        if (error != 0 && result.writeError == 0)
            result.writeError = error;
    }
    monitor.NotifyAll();
}

void OrderedReader::OnReadOob(std::uint64_t, std::uint32_t, IBuffer*)
{
    const Monitor::Guard guard(monitor);
    ++result.unexpected;
}

void OrderedReader::OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t)
{
    const Monitor::Guard guard(monitor);
    ++result.unexpected;
}

void OrderedReader::OnConnect(std::uint64_t, std::uint32_t error)
{
    {
        const Monitor::Guard guard(monitor);
        ++result.connects;
        result.connectError = error;
    }
    monitor.NotifyAll();
}

bool OrderedReader::StreamDone() const
{
    return ended || result.received >= expected.size() || result.firstMismatch >= 0;
}

bool OrderedReader::WaitUntil(const std::function<bool()>& condition)
{
    const Monitor::Guard guard(monitor);
    return monitor.WaitUntil(condition);
}

bool OrderedReader::WaitForConnect()
{
    return WaitUntil([this] { return result.connects > 0; });
}

bool OrderedReader::WaitForStream()
{
    return WaitUntil([this] { return StreamDone(); });
}

bool OrderedReader::WaitForWrites()
{
    return WaitUntil([this] { return writesCompleted >= writesIssued; });
}

bool OrderedReader::WaitForAllReads()
{
    return WaitUntil([this] { return result.readsCompleted >= result.readsIssued; });
}

void OrderedReader::StopReading()
{
    const Monitor::Guard guard(monitor);
    stopped = true;
}

OrderedReader::Result OrderedReader::GetResult()
{
    const Monitor::Guard guard(monitor);
    return result;
}
