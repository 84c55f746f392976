/*
 * Reads size-prefixed blocks from a named pipe or a file and passes each complete one to the
 * protocol together with the processor. The constructor opens the pipe; initialize then makes
 * protocol and processor through virtual methods, whose overrides a base constructor could not
 * reach. read fills storage_ behind the bytes kept from before, and parse handles the whole blocks
 * and moves the rest to the front. At the end of the stream the pipe is reopened while playback
 * loops remain; otherwise the listener disables itself and signals the agent.
 */
#include "technology/zagent/listener/PipeListener.h"

#include <apr_errno.h>
#include <apr_file_io.h>

#include <cstring>
#include <string>
#include <utility>

#include "agent/communication/Buffer.h"
#include "platform/Fifo.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "util/PipeConnection.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::listener {

using util::Log;

namespace {

constexpr const char* COMPLETED = "Pipe listener has completed. Signalling controlling agent.";
// The smallest remainder worth a look at a block size.
constexpr uint32_t SIZE_LOOKAHEAD = 11;
constexpr uint8_t MARKER_FIRST = 0x10;
constexpr uint8_t MARKER_SECOND = 0x20;
// The marker follows the first two bytes of a block's size.
constexpr uint32_t MARKER_OFFSET = 2;
constexpr int64_t END_OF_STREAM_WAIT = 100000;

// The casts come before the shifts, so a first byte of 0x80 or more does not run into an int's
// sign bit. The bytes 00 00 01 20 give 288.
uint32_t bigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

// Opening is the last step because openPipe uses the name and flags stored above. On a FIFO it
// waits for the writer, so the constructor can take long, and it throws ConnectionError when the
// pipe cannot be opened.
PipeListener::PipeListener(ListenerHost& host, const util::String& pipeName, int32_t pipeFlags)
    : Listener(host),
      pipeClient_(std::make_unique<PipeClientSocketListenerThread>(host)),
      storage_(BUFFER_SIZE),
      pipeName_(pipeName),
      pipeFlags_(pipeFlags) {
    base::ZConfiguration* c = agent_.getConfiguration();
    loopsLeft_ = c == nullptr ? 1 : c->getPlaybackLoops();
    connection_ = openPipe();
}

// The order matters: the processor is stopped before it is deleted, and the protocol goes before
// the pipe client and storage_, which a protocol may be using. The connection goes under the mutex
// because other threads may be asking for its state.
PipeListener::~PipeListener() {
    Log::logAt(log_, Log::INFO, "Removing the pipe listener's connection...");
    {
        std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
        connection_.reset();
    }
    const auto address = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    Log::logAt(log_, Log::INFO, "PipeListener::Removing the listener's processor[%x]", address(processor_.get()));
    if (processor_ != nullptr) processor_->stop();
    processor_.reset();
    Log::logAt(log_, Log::INFO, "PipeListener::Removed the listener's processor.");
    Log::logAt(log_, Log::INFO, "PipeListener::Removing the listener's protocol[%x]", address(protocol_.get()));
    protocol_.reset();
    Log::logAt(log_, Log::INFO, "PipeListener::Removed the listener's protocol.");
    Log::logAt(log_, Log::INFO, "Pipe listener has been removed.");
    // The client manager keeps no pointer to the client once it is gone.
    agent_.getClientManager().forget(pipeClient_.get());
    pipeClient_.reset();
}

int PipeListener::openReadEnd() {
    // Read only, whatever else the flags ask for: a reader creates, truncates or appends nothing.
    // A blocking open of a FIFO would wait for the writer and see no stop.
    int error = 0;
    bool fifo = false;
    const int descriptor = platform::fifo::openReadEnd(pipeName_.c_str(), &fifo, &error);
    if (descriptor < 0) {
        throw util::ConnectionError(static_cast<int32_t>(APR_FROM_OS_ERROR(error)), "The pipe %s could not be opened: %s",
                                    pipeName_.c_str(), std::strerror(error));
    }
    while (fifo) {
        // Each round waits at most READ_WAIT, so a terminating agent is noticed. Above 0 the
        // writer is there, below 0 the wait failed, and 0 means look again. A byte taken from the
        // pipe while waiting goes to firstByte_, and read must put it back in front.
        const int waited = platform::fifo::awaitWriter(descriptor, READ_WAIT, &firstByte_, &error);
        if (waited > 0) break;
        if (waited < 0) {
            // No connection owns the descriptor yet, so each throw from this loop has to close it
            // first.
            platform::fifo::close(descriptor);
            throw util::ConnectionError(static_cast<int32_t>(APR_FROM_OS_ERROR(error)),
                                        "The pipe %s could not be read: %s", pipeName_.c_str(), std::strerror(error));
        }
        if (agent_.isTerminating()) {
            platform::fifo::close(descriptor);
            throw util::ConnectionError(0, "The pipe %s was not opened: the agent stopped before its writer came.",
                                        pipeName_.c_str());
        }
    }
    return descriptor;
}

std::unique_ptr<util::PipeConnection> PipeListener::openPipe() {
    try {
        // Opened as a pipe descriptor, so that a read waits at most READ_WAIT and the listener
        // sees a close while the writer keeps the pipe open and silent. The connection owns the
        // descriptor.
        firstByte_ = -1;
        const int descriptor = openReadEnd();
        auto pipe = std::make_unique<util::PipeConnection>(log_, descriptor, -1, BUFFER_SIZE,
                                                           pipeFlags_ | APR_FOPEN_READ);
        pipe->setTimeout(READ_WAIT);
        return pipe;
    } catch (const util::ConnectionError&) {
        // A failed open signals the agent here, before the error goes on, because a failure in the
        // constructor leaves no listener whose thread could signal it later.
        Log::logAt(log_, Log::INFO, "%s", COMPLETED);
        agent_.signalPipeListenerFinished();
        throw;
    }
}

util::PipeConnection* PipeListener::pipe() const { return static_cast<util::PipeConnection*>(connection_.get()); }

void PipeListener::closePipe() {
    std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
    // Null after a reopening in read has failed: the old connection is gone and no new one took
    // its place.
    if (connection_ != nullptr) connection_->close();
}

void PipeListener::onStop() {
    Log::logAt(log_, Log::INFO, "Pipe listener thread has been stopped. Signalling controlling agent.");
    agent_.signalPipeListenerFinished();
}

// The reader may be inside a read of the pipe: it sees the flag within READ_WAIT and lets go of the
// pipe itself; the pipe is closed at the latest with the listener.
void PipeListener::close() {
    Log::logAt(log_, Log::INFO, "Terminating the pipe listener.");
    disable();
}

void PipeListener::initialize() {
    if (isConnected()) {
        protocol_ = createProtocol();
        if (protocol_ != nullptr) {
            protocol_->init();
        } else {
            Log::logAt(log_, Log::SEVERE, "The pipe listener has no protocol; it is disabled.");
            disable();
        }
    } else {
        Log::logAt(log_, Log::SEVERE, "pipe connection  could not be opened");
        Log::logAt(log_, Log::INFO, "%s", COMPLETED);
        agent_.signalPipeListenerFinished();
    }
    processor_ = createProcessor();
}

void PipeListener::finished(const char* line) {
    Log::logAt(log_, Log::INFO, "%s", line);
    agent_.signalPipeListenerFinished();
}

// Stays in its loop until the stream ends, a flag is cleared or an error comes. Answers the free
// bytes of the buffer when a flag ended the loop, otherwise 0.
int64_t PipeListener::read() {
    Log::logAt(log_, Log::FINER, "PipeListener::read");
    agent::communication::AbstractByteBuffer* buffer = protocol_ == nullptr ? nullptr : protocol_->getBuffer();
    if (buffer == nullptr || !isEnabled() || !agent_.isRunning() || !isConnected()) {
        if (buffer != nullptr) buffer->setLimit(0);
        closePipe();
        return 0;
    }
    uint32_t kept = 0;
    if (firstByte_ >= 0) {
        // The byte taken while waiting for the writer is the first of a block's size. It goes in
        // front once; -1 then marks it as used.
        storage()[kept++] = static_cast<uint8_t>(firstByte_);
        firstByte_ = -1;
    }
    uint32_t free = BUFFER_SIZE - kept;
    try {
        while (isEnabled() && agent_.isRunning()) {
            // At least one byte is free here: parse leaves either an incomplete block, hence
            // shorter than BUFFER_SIZE, or a few bytes too short to examine. With 5 bytes kept and
            // 100 read, parse is given 105.
            apr_size_t n = BUFFER_SIZE - kept;
            const apr_status_t status = pipe()->receiveFrom(reinterpret_cast<char*>(storage()) + kept, &n);
            if (status == APR_SUCCESS && n > 0) {
                kept = parse(kept + static_cast<uint32_t>(n));
                free = BUFFER_SIZE - kept;
                continue;
            }
            // Nothing written yet: look at the flags and wait again.
            if (util::PipeConnection::isTimeout(status)) continue;
            // A success with 0 bytes counts as the end of the stream, like APR_EOF; other statuses
            // go to the handler below.
            if (status != APR_SUCCESS && status != APR_EOF) {
                throw util::ConnectionError(status, "Pipe listener read failed, status=%d", static_cast<int>(status));
            }
            if (kept != 0) {
                Log::logAt(log_, Log::WARNING, "The pipe stream ended inside a block; %u bytes are dropped.", kept);
            }
            // With loopsLeft_ at 3 the stream is played three times: two reopenings take it to 1,
            // and the next end of stream finishes. The return lets the next read begin with an
            // empty buffer and the new pipe's first byte.
            if (loopsLeft_ > 1 && !pipeName_.isEmpty()) {
                --loopsLeft_;
                std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
                connection_.reset();
                Log::logAt(log_, Log::INFO, "Loop count=%i", static_cast<int>(loopsLeft_));
                connection_ = openPipe();
                return 0;
            }
            Log::logAt(log_, Log::INFO, "Pipe listener has completed. No size to read.");
            buffer->clear();
            buffer->setLimit(0);
            // Comes before the disable and the signal, so the agent does not hear of the end until
            // this wait is over.
            if (getWakeUp() != nullptr) getWakeUp()->waitFor(END_OF_STREAM_WAIT);
            disable();
            if (agent_.forwardsLogFileRequests()) close();
            finished(COMPLETED);
            return 0;
        }
        // A flag ended the loop. free is 0 only if parse stopped early with a full buffer, as
        // otherwise it leaves room.
        if (free != 0) return free;
        if (isEnabled()) closePipe();
        finished("Pipe listener has a dry pipe. Signalling controlling agent.");
        return 0;
    } catch (const util::ConnectionError& error) {
        Log::logAt(log_, Log::SEVERE, "%s", error.getMessage());
        buffer->clear();
        buffer->setLimit(0);
        disable();
        finished("Pipe listener threw an error. Signalling controlling agent.");
    } catch (const agent::communication::Buffer::BufferUnderflowException& error) {
        Log::logAt(log_, Log::SEVERE, "Error while parsing package: %s", error.what());
        Log::logAt(log_, Log::SEVERE, "buffer.pos=%d, buffer.limit=%d, buffer.remaining=%d",
                   static_cast<int>(buffer->position()), static_cast<int>(buffer->limit()),
                   static_cast<int>(buffer->remaining()));
        buffer->clear();
        buffer->setLimit(0);
    }
    closePipe();
    if (!isEnabled()) finished("Pipe listener has been terminated. Signalling controlling agent.");
    return 0;
}

// Answers where the next block may start, which must lie beyond start or parse would loop on the
// same bytes. A marker at 40 and 41 gives 38. Without one the last three bytes stay, two size
// bytes and a possible first marker byte: 100 valid bytes give 97. The last subtraction needs more
// than three bytes after start; parse has at least 12.
uint32_t PipeListener::resync(uint32_t start, uint32_t valid) const {
    const uint8_t* bytes = storage_.data();
    for (uint32_t i = start + MARKER_OFFSET + 1; i + 1 < valid; ++i) {
        if (bytes[i] == MARKER_FIRST && bytes[i + 1] == MARKER_SECOND) return i - MARKER_OFFSET;
    }
    // No marker yet: keep what could begin one for the next read.
    return valid - (MARKER_OFFSET + 1);
}

uint32_t PipeListener::parse(uint32_t valid) {
    agent::communication::AbstractByteBuffer& buffer = *protocol_->getBuffer();
    uint32_t at = 0;
    handler::threading::FrameHandOver handOver(processor_.get(), log_);
    // at never passes valid, so the unsigned difference cannot wrap. With 11 bytes or fewer left
    // the size is not looked at and the bytes wait for the next read.
    while (isEnabled() && agent_.isRunning() && valid - at > SIZE_LOOKAHEAD) {
        const uint32_t size = bigEndian32(storage() + at);
        if (size < MIN_BLOCK_SIZE || size > BUFFER_SIZE) {
            Log::logAt(log_, Log::SEVERE,
                       "The pipe block size %u at offset %u is invalid; looking for the start of the next block.", size,
                       at);
            at = resync(at, valid);
            continue;
        }
        // An incomplete block stays in the buffer and is tried again from its size when more bytes
        // are in.
        if (valid - at < size) break;
        buffer.setLimit(at + size);
        buffer.setPosition(at);
        blocksParsed_.fetch_add(1);
        Log::logAt(log_, Log::FINER, "PipeListener::read, about to parse");
        try {
            protocol_->processBlock(processor_.get(), size, at);
        } catch (const util::ConnectionError& error) {
            Log::logAt(log_, Log::SEVERE, "%s", error.getMessage());
            // The size is not used to skip the block here; the search for a marker starts just
            // after its beginning.
            at = resync(at, valid);
            continue;
        } catch (const base::InstrumentationProtocolError& error) {
            // This error gives up one block only: after the dump, which runs to the end of the
            // valid bytes, at moves past the block by its size and parsing goes on.
            const std::string rest(reinterpret_cast<const char*>(storage()) + at, valid - at);
            Log::logAt(log_, Log::SEVERE, "Error while parsing package: %s", error.what());
            Log::logAt(log_, Log::SEVERE, "buffer.pos=%d, buffer.limit=%d, buffer.remaining=%d",
                       static_cast<int>(buffer.position()), static_cast<int>(buffer.limit()),
                       static_cast<int>(buffer.remaining()));
            Log::logAt(log_, Log::SEVERE, "Message=%s", protocol::osr::communication::hexText(rest).c_str());
        }
        at += size;
    }
    const uint32_t kept = valid - at;
    // memmove, since the two ranges may overlap. With 1000 valid bytes and blocks of 400 and 500
    // parsed, 100 bytes move to the front and the next receive writes at offset 100.
    if (kept != 0 && at != 0) std::memmove(storage(), storage() + at, kept);
    buffer.setLimit(kept);
    buffer.setPosition(0);
    return kept;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<protocol::BaseProtocol> InstrumentationPipeListener::createProtocol() {
    // The protocol must work on storage_ itself: read writes there, and parse sets the buffer's
    // position and limit by offsets into it.
    return std::make_unique<protocol::OverlayByteBufferInstrumentationProtocol>(log_, BUFFER_SIZE, storage(),
                                                                                getPipeClient());
}

std::unique_ptr<processor::AgentEventProcessor> InstrumentationPipeListener::createProcessor() {
    base::ZConfiguration* c = agent_.getConfiguration();
    processor::AgentPort* port = &host_.getAgentPort();
    if (c != nullptr && (c->isQueuedMessageFactory() || c->isQueuedPooledMessageFactory())) {
        Log::logAt(log_, Log::INFO,
                   "creating an AgentInstrumentationThreadedEventProcessor for a pure playback pipe listener.");
        return std::make_unique<processor::AgentInstrumentationThreadedEventProcessor>(port, PROCESSOR_CAPACITY, nullptr);
    }
    Log::logAt(log_, Log::INFO, "creating an AgentInstrumentationEventProcessor for a pure playback pipe listener.");
    return std::make_unique<processor::AgentInstrumentationEventProcessor>(port, PROCESSOR_CAPACITY, nullptr);
}

// ---------------------------------------------------------------------------------------------

OffPlatformPipeListener::OffPlatformPipeListener(ListenerHost& host, const util::String& pipeName, int32_t pipeFlags,
                                                 ProtocolMaker makeProtocol, ProcessorMaker makeProcessor)
    : PipeListener(host, pipeName, pipeFlags),
      makeProtocol_(std::move(makeProtocol)),
      makeProcessor_(std::move(makeProcessor)) {}

std::unique_ptr<protocol::BaseProtocol> OffPlatformPipeListener::createProtocol() {
    // Without a maker the answer is null, and initialize then disables the listener.
    return makeProtocol_ ? makeProtocol_(storage(), BUFFER_SIZE) : nullptr;
}

std::unique_ptr<processor::AgentEventProcessor> OffPlatformPipeListener::createProcessor() {
    Log::logAt(log_, Log::INFO, "Creating an OffPlatformEventProcessor for a Pellin playback pipe listener.");
    std::unique_ptr<processor::AgentEventProcessor> made = makeProcessor_ ? makeProcessor_() : nullptr;
    Log::logAt(log_, Log::INFO, "Created an OffPlatformEventProcessor[%x] for a Pellin playback pipe listener.",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(made.get())));
    return made;
}

}  // namespace zagent::listener
