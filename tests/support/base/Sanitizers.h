// Which sanitizer a test program was built with, and the skips that follow from it. Clang names
// its sanitizers through __has_feature only.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_BUILD 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZED_BUILD 1
#endif
#endif

// A child forked while the parent runs threads can hang in the sanitizers' allocator (its locks
// are not taken around fork): such cases run in the plain build of the fork stage.
#if defined(QV_SANITIZED_BUILD)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizer runtime is not fork-safe"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif
