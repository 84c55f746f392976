// The guard of every C entry point: an export, a JNI native, a callback the host calls (a JVMTI
// or JVMPI event, a COM callback, an httpd hook, an IIS notification). No exception crosses it.
//
// guardEntry runs the entry's body and returns its result. Whatever the body throws is caught
// (std::bad_alloc, any std::exception, anything else), logged once at severe level as
// "Caught exception at <source>:<line> - <entry>: <text>" and answered with the entry's fallback:
// its neutral value, or for std::bad_alloc the out-of-memory value when the entry has one
// (E_OUTOFMEMORY against E_FAIL). The log is asked for only when something was caught, so the
// body may create or replace it; without a log the line goes to the standard error stream when
// the site asks for that, else nowhere. The success path allocates nothing and takes no lock.
//
// Below a guard, failures are thrown; the guard is where they stop. Callees that already turned a
// failure into a status and logged it do not throw it again.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace util {

class Log;

// Where a C entry point stands. source is the path the caught-exception line shows (the entry
// family's source path), line the line of the guard.
struct EntrySite {
    enum MissingLog { SILENT, STANDARD_ERROR };

    const char* name;
    const char* source;
    int line;
    MissingLog missingLog = SILENT;
};

// An entry's answers after a caught exception: failure for every exception, outOfMemory for
// std::bad_alloc.
template <typename Result>
struct EntryFallback {
    Result failure;
    Result outOfMemory;
};

// The caught-exception line of site with text (null: "unknown exception") to log. Never throws.
void reportEntryException(Log* log, const EntrySite& site, const char* text) noexcept;

namespace entryguard {

template <typename LogOf>
void report(const EntrySite& site, LogOf& logOf, const char* text) noexcept {
    Log* log = nullptr;
    try {
        log = logOf();
    } catch (...) {
    }
    reportEntryException(log, site, text);
}

}  // namespace entryguard

// Runs body (returning Result) for the entry at site; logOf () -> util::Log* names the log at
// the moment of a catch.
template <typename Result, typename LogOf, typename Body>
Result guardEntry(const EntrySite& site, LogOf&& logOf, EntryFallback<Result> fallback, Body&& body) noexcept {
    static_assert(std::is_nothrow_copy_constructible_v<Result>, "an entry's fallback is copied without throwing");
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc& e) {
        entryguard::report(site, logOf, e.what());
        return fallback.outOfMemory;
    } catch (const std::exception& e) {
        entryguard::report(site, logOf, e.what());
    } catch (...) {
        entryguard::report(site, logOf, nullptr);
    }
    return fallback.failure;
}

// The same with one fallback for every exception.
template <typename Result, typename LogOf, typename Body>
Result guardEntry(const EntrySite& site, LogOf&& logOf, Result fallback, Body&& body) noexcept {
    return guardEntry(site, std::forward<LogOf>(logOf), EntryFallback<Result>{fallback, fallback},
                      std::forward<Body>(body));
}

// For an entry without a result.
template <typename LogOf, typename Body>
void guardEntry(const EntrySite& site, LogOf&& logOf, Body&& body) noexcept {
    guardEntry(site, std::forward<LogOf>(logOf), 0, [&body] {
        std::forward<Body>(body)();
        return 0;
    });
}

// A logOf for entries that have no log.
inline Log* noLog() noexcept { return nullptr; }

}  // namespace util
