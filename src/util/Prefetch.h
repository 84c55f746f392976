// Cache-line requests ahead of use.
#pragma once

namespace util {

// Requests the line holding at for writing, so that a line another core holds comes over once,
// owned, instead of shared at the request and owned only at the store. On x86-64 this is
// PREFETCHW, which processors without it execute as a no-op (the compiler's write prefetch is a
// read prefetch there unless the whole program is built for such a processor).
inline void prefetchForWrite(const void* at) {
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
    __builtin_prefetch(at, 1);
#endif
}

}  // namespace util
