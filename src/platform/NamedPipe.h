// One-way local pipes found by name: a FIFO in the user's runtime directory. The creating side
// writes, the opening side reads without blocking. One instance per name: the creator holds an
// exclusive lock on the FIFO for as long as its handle is open, so a second create fails while
// the first lives, and a FIFO left behind by a creator that died is taken over.
//
// Errors are the numbers of the platform the launcher was written for (as platform/
// ServiceControl.h does), so that its messages keep their codes; other failures give errno.
// Handles are file descriptors, closed on exec. Thread-safe: calls share no state but the
// directory setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

namespace pipe {

using Handle = int;
constexpr Handle INVALID_HANDLE = -1;

constexpr int32_t OK = 0;
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_ACCESS_DENIED = 5;
constexpr int32_t ERROR_BROKEN_PIPE = 109;
constexpr int32_t ERROR_PIPE_BUSY = 231;
constexpr int32_t ERROR_NO_DATA = 232;

// The directory of the pipes: the value set here, else $XDG_RUNTIME_DIR, else
// "/tmp/quorvanel-<uid>" (made 0700; refused unless it is a directory of this user).
void setDirectory(const std::string& path);
std::string getDirectory();
std::string pathOf(const std::string& name);

// Creates the pipe name (mode 0600) and opens it for writing. INVALID_HANDLE with *error set
// (ERROR_PIPE_BUSY while another handle of that name is open).
Handle create(const std::string& name, int32_t* error);
// Opens the existing pipe name for reading, non-blocking. INVALID_HANDLE with *error set
// (ERROR_FILE_NOT_FOUND when there is none; ERROR_ACCESS_DENIED when the file there is no FIFO
// of this user).
Handle open(const std::string& name, int32_t* error);

// Reads at most size bytes: OK with *count the bytes read; ERROR_NO_DATA when nothing waits;
// ERROR_BROKEN_PIPE when the writing side is gone.
int32_t read(Handle handle, void* buffer, size_t size, size_t* count);
// Writes without blocking: OK with *count the bytes written, else the error.
int32_t write(Handle handle, const void* buffer, size_t size, size_t* count);

// Whether the process processId, or a process it started, holds the pipe of handle (a handle of
// create) open, so that it can read what is written; true when that cannot be told (their
// descriptors are not readable).
bool isOpenIn(Handle handle, int processId);

// Closes a handle of open.
void close(Handle handle);
// Removes the pipe name and closes its creator's handle: readers then see a broken pipe.
void destroy(Handle handle, const std::string& name);

}  // namespace pipe

}  // namespace platform
