// FIFOs named by a path the caller is given: the read end opened without waiting for a writer,
// then waited on in slices the caller chooses, so that it can look at its own stop between them;
// and whether a FIFO has a reader yet. Errors are errno values. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

namespace fifo {

// Opens path for reading without waiting for a writer: the descriptor (closed on exec), or -1
// with *error set. *isFifo tells whether it is a FIFO; anything else is opened blocking, as an
// ordinary open gives it.
int openReadEnd(const std::string& path, bool* isFifo, int* error);
// Waits at most timeoutMicros for the writer of a FIFO read end from openReadEnd: 1 once one is
// there or came and went (the descriptor is then blocking, and *firstByte the byte read on the
// way, -1 for none); 0 when none came; -1 with *error set when the read failed.
int awaitWriter(int descriptor, int64_t timeoutMicros, int* firstByte, int* error);
// Whether path is a FIFO that nobody has open for reading, or names nothing yet in a directory
// that exists.
bool lacksReader(const std::string& path);
void close(int descriptor);

}  // namespace fifo

}  // namespace platform
