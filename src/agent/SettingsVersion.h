// A process-wide count of changes to the settings that hot paths keep snapshots of: the debug
// flags, the collector's capture switches, an agent's own activity. A writer stores its value,
// then bumps the count; a reader that took its snapshot at another count takes a new one. So a
// snapshot is never older than the latest bump its reader has seen.
//
// Threads: any. The count is read with acquire ordering (it orders the reader's reads of the
// settings after it) and bumped with release ordering after the store it publishes.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {

class SettingsVersion {
public:
    static uint32_t current() noexcept { return counter_.value.load(std::memory_order_acquire); }
    static void bump() noexcept { counter_.value.fetch_add(1, std::memory_order_release); }

private:
    SettingsVersion() = delete;

    // Written only when a setting changes: a line of its own, read by every thread.
    struct alignas(64) Counter {
        std::atomic<uint32_t> value{1};
    };
    static Counter counter_;
};

// An atomic setting whose every store bumps the settings version. Reads as the std::atomic it
// replaces.
template <typename T>
class VersionedSetting {
public:
    constexpr explicit VersionedSetting(T initial) noexcept : value_(initial) {}
    VersionedSetting(const VersionedSetting&) = delete;
    VersionedSetting& operator=(const VersionedSetting&) = delete;

    T load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_.load(order); }
    operator T() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
    void store(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        value_.store(value, order);
        SettingsVersion::bump();
    }

private:
    std::atomic<T> value_;
};

}  // namespace agent
