// The listener that reads a stream of blocks from a named pipe or a file (datapipename): a
// recording played back into the remote agent, or the data collector's blocks in the relay.
// Each block starts with its 32-bit big-endian size (counting the whole block); a block cut by a
// read waits at the buffer's start for the rest. A size below 16 or above the buffer (8192
// bytes) is corrupt: the reader looks forward for the bytes 0x10 0x20 and goes on 2 bytes before
// them, and always past the corrupt size, so that the parse never stands still. At the end of
// the stream a file is played zagentplaybackloops times; then the listener disables itself and
// signals the agent. A read waits at most READ_WAIT, so that a close is seen while the writer keeps
// the pipe open and silent; opening a FIFO waits for its writer in the same slices and gives up
// when the agent terminates.
//
// Threads: read runs on the listener's thread; close comes from the agent's threads and only
// disables the listener, whose reader closes the pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/listener/Listener.h"

namespace zagent::processor {
class AgentEventProcessor;
}
namespace util {
class PipeConnection;
}

namespace zagent::listener {

class PipeClientSocketListenerThread;

class PipeListener : public Listener {
public:
    static constexpr uint32_t BUFFER_SIZE = 8192;
    static constexpr uint32_t MIN_BLOCK_SIZE = 16;
    static constexpr uint32_t PROCESSOR_CAPACITY = 1000;
    // The longest a read waits for the writer before the listener looks at its flags again.
    static constexpr int64_t READ_WAIT = 500000;  // microseconds

    // Opens the pipe; a pipe that cannot be opened signals the agent and throws its
    // util::ConnectionError on.
    PipeListener(ListenerHost& host, const util::String& pipeName, int32_t pipeFlags);
    ~PipeListener() override;

    // "Pipe listener thread has been stopped. Signalling controlling agent." and the signal.
    void onStop() override;
    // Reads the pipe until the stream ends (answers 0, after reopening a file to play again).
    int64_t read() override;
    void close() override;
    // Creates the protocol and the event processor.
    void initialize() override;
    bool isPipeListener() const override { return true; }

    uint32_t getBlocksParsed() const { return blocksParsed_.load(); }
    processor::AgentEventProcessor* getProcessor() const { return processor_.get(); }
    PipeClientSocketListenerThread* getPipeClient() const { return pipeClient_.get(); }

protected:
    virtual std::unique_ptr<protocol::BaseProtocol> createProtocol() = 0;
    virtual std::unique_ptr<processor::AgentEventProcessor> createProcessor() = 0;
    uint8_t* storage() { return storage_.data(); }

private:
    std::unique_ptr<util::PipeConnection> openPipe();
    // Opens the pipe for reading without waiting; a FIFO is then waited on until its writer is
    // there, in slices of READ_WAIT, while the agent does not terminate.
    int openReadEnd();
    util::PipeConnection* pipe() const;
    void closePipe();
    // Walks the valid bytes at the buffer's start; answers the bytes kept (moved to the start).
    uint32_t parse(uint32_t valid);
    // The offset to go on from after a corrupt block at start.
    uint32_t resync(uint32_t start, uint32_t valid) const;
    void finished(const char* line);

    std::atomic<uint32_t> blocksParsed_{0};
    std::unique_ptr<processor::AgentEventProcessor> processor_;
    std::unique_ptr<PipeClientSocketListenerThread> pipeClient_;
    std::vector<uint8_t> storage_;
    // The first byte, when the wait for the writer read it; the next read starts with it.
    int firstByte_ = -1;
    util::String pipeName_;
    int32_t pipeFlags_;
    int64_t loopsLeft_;
};

// Playback into the remote agent: the instrumentation protocol; the threaded processor when the
// message factories are queued.
class InstrumentationPipeListener : public PipeListener {
public:
    using PipeListener::PipeListener;
    util::String getName() const override { return util::String("playback Agent Pipe Listener"); }

protected:
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
    std::unique_ptr<processor::AgentEventProcessor> createProcessor() override;
};

// The relay's data pipe: the off-platform protocol and processor come from the relay, which
// passes the data collector's packages on unparsed.
class OffPlatformPipeListener : public PipeListener {
public:
    // The protocol over the listener's buffer (the storage, its capacity, the reader).
    using ProtocolMaker = std::function<std::unique_ptr<protocol::BaseProtocol>(uint8_t*, uint32_t)>;
    using ProcessorMaker = std::function<std::unique_ptr<processor::AgentEventProcessor>()>;

    OffPlatformPipeListener(ListenerHost& host, const util::String& pipeName, int32_t pipeFlags,
                            ProtocolMaker makeProtocol, ProcessorMaker makeProcessor);
    util::String getName() const override { return util::String("Pellin Pipe Listener"); }

protected:
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
    std::unique_ptr<processor::AgentEventProcessor> createProcessor() override;

private:
    ProtocolMaker makeProtocol_;
    ProcessorMaker makeProcessor_;
};

}  // namespace zagent::listener
