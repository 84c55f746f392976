/*
 * Encodes thread-dump records as a byte stream on the client's connection, which must be
 * established before anything is sent. A record starts with a type byte and its fields follow in
 * fixed order; stack frames have no type byte, so only their place after a stack trace header
 * identifies them. The start record and the stack trace header are not flushed here and leave at
 * the latest with a later flush.
 */
#include "agent/thread/ThreadDumpClient.h"

#include "util/Log.h"
#include "util/SocketConnection.h"

namespace agent {
namespace thread {

namespace {

// These bytes are part of the stream format, so the receiver must use the same values.
constexpr uint8_t DUMP_START = 1;
constexpr uint8_t DUMP_END = 2;
constexpr uint8_t THREAD_INFO = 3;
constexpr uint8_t STACK_TRACE_HEADER = 4;
constexpr uint8_t MONITOR_INFO = 5;

// The count goes first so the reader knows where the list ends: 7 and 9 are written as 2, 7, 9,
// and an empty list as a single 0.
void writeInts(util::SocketConnection* connection, const util::ArrayList<int32_t>& values) {
    connection->writeInt(static_cast<int32_t>(values.size()));
    for (uint64_t i = 0; i < values.size(); ++i) connection->writeInt(values.get(i));
}

}  // namespace

ThreadDumpClient::ThreadDumpClient(BaseAgent* agent, Configuration* configuration) : Client(agent, configuration) {}

// Sends what is still buffered, for example after a dump that failed before its end record. The
// base class is destroyed after this body, so its connection and log can still be used here.
ThreadDumpClient::~ThreadDumpClient() {
    util::SocketConnection* connection = getConnection();
    if (connection == nullptr || connection->getBufferedLength() == 0) return;
    try {
        connection->flush();
    } catch (const util::ConnectionError& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Error while sending thread dump ... info:<%s>", error.what());
        }
    }
}

int32_t ThreadDumpClient::finishHandshake(int32_t reason) {
    // The base class does the handshake and its result is returned unchanged; only 0 counts as
    // connected.
    const int32_t result = Client::finishHandshake(reason);
    util::Log* log = getLog();
    if (result == 0 && util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Thread dump channel connected successfully ");
    }
    return result;
}

void ThreadDumpClient::sendDumpStart(bool flag, int64_t time) {
    util::SocketConnection* connection = getConnection();
    connection->writeByte(DUMP_START);
    connection->writeByte(flag ? 1 : 0);
    connection->writeLong(time);
}

void ThreadDumpClient::sendThreadInfo(const ThreadInfo& info) {
    util::SocketConnection* connection = getConnection();
    connection->writeByte(THREAD_INFO);
    connection->writeInt(info.number);
    connection->writeUtf8String(info.name.c_str());
    connection->writeUtf8String(info.groupName.c_str());
    connection->writeLong(info.value);
    connection->writeLong(info.cpuTimeNanos);
    connection->writeInt(info.state);
    connection->writeInt(info.secondValue);
    connection->flush();
}

void ThreadDumpClient::sendStackTraceHeader(int32_t first, int32_t second) {
    util::SocketConnection* connection = getConnection();
    connection->writeByte(STACK_TRACE_HEADER);
    // The stream order is second, then first, the reverse of the parameters.
    connection->writeInt(second);
    connection->writeInt(first);
}

void ThreadDumpClient::sendStackFrame(const StackFrame& frame) {
    util::SocketConnection* connection = getConnection();
    connection->writeUtf8String(frame.className.c_str());
    connection->writeUtf8String(frame.methodName.c_str());
    connection->writeUtf8String(frame.signature.c_str());
    connection->writeUtf8String(frame.sourceFile.c_str());
    connection->writeInt(frame.lineNumber);
    // Each frame is flushed on its own, which also pushes out a header still waiting in the
    // buffer.
    connection->flush();
}

void ThreadDumpClient::sendMonitorInfo(const MonitorInfo& monitor) {
    util::SocketConnection* connection = getConnection();
    connection->writeByte(MONITOR_INFO);
    connection->writeInt(monitor.id);
    connection->writeUtf8String(monitor.className.c_str());
    // This byte tells the reader whether the owner and entry count follow; without an owner the
    // next field is the value.
    connection->writeByte(monitor.owned ? 1 : 0);
    if (monitor.owned) {
        connection->writeInt(monitor.owner);
        connection->writeInt(monitor.entryCount);
    }
    connection->writeInt(monitor.value);
    writeInts(connection, monitor.waiters);
    writeInts(connection, monitor.notifyWaiters);
    connection->flush();
}

void ThreadDumpClient::sendDumpEnd(int64_t time) {
    util::SocketConnection* connection = getConnection();
    connection->writeByte(DUMP_END);
    connection->writeLong(time);
    // Flushed so that a complete dump does not depend on the destructor to send its last record.
    connection->flush();
}

}  // namespace thread
}  // namespace agent
