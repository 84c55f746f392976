// What the launcher applications need of the system beyond the portable runtime: signals to a
// process, files that must not be reached through a link, ownership checks of files it may run,
// directory listings, waits on a descriptor and the watchdog's local TCP port.
// Thread-safe: the calls share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

namespace launcher {

// Signal numbers as the launcher sends them.
constexpr int SIGNAL_INTERRUPT = 2;
constexpr int SIGNAL_KILL = 9;
constexpr int SIGNAL_TERMINATE = 15;

int currentProcessId();
// The account the process runs as (its effective user id).
unsigned runningUserId();
// True when the signal was delivered.
bool sendSignal(int processId, int signal);
// For a child between its fork and its exec: it gets SIGTERM when the thread that forked it
// ends (its parent dies). False when the parent parentProcessId had already ended: the child is
// an orphan. Async-signal-safe.
bool endWithParent(int parentProcessId);
// Creates or truncates path (mode 0644) without following a link at its place and writes text.
bool writeFileNoFollow(const std::string& path, const std::string& text);
bool removeFile(const std::string& path);
// Owned by the effective user or root, not writable by group or others, and not a link.
bool isOwnedAndClosed(const std::string& path);
bool isExecutable(const std::string& path);
bool isDirectory(const std::string& path);
// Entry names of a directory without "." and ".."; only directories (not links to them) when
// asked. Empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path, bool directoriesOnly);

// Waits up to millis for data (or the end) on a descriptor: 1 ready, 0 time-out, -1 error.
int waitReadable(int descriptor, int millis);
// Reads what is there: the byte count, 0 at the end, -1 on an error (interrupted reads retried).
int64_t readSome(int descriptor, void* buffer, size_t size);

// A listening TCP socket on address:port (IPv4 text), non-blocking; a port another socket
// listens on is refused. -1 when it cannot be opened.
int openTcpListener(const std::string& address, int port);
// An accepted connection with a receive time-out of timeoutMillis, or -1 when none waits.
int acceptTcpClient(int listener, int timeoutMillis);
// Receives at most size bytes: the count, 0 at the end of the stream, RECEIVE_TIMEOUT when the
// time-out passed, RECEIVE_RESET when the peer reset, RECEIVE_FAILED otherwise (errorNumber set).
constexpr int64_t RECEIVE_TIMEOUT = -1;
constexpr int64_t RECEIVE_RESET = -2;
constexpr int64_t RECEIVE_FAILED = -3;
int64_t receive(int socket, void* buffer, size_t size, int* errorNumber);

}  // namespace launcher

}  // namespace platform
