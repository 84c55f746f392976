// Whether a request of a file extension asks the application for an uncompressed response, so
// that the agent can inject and compress it itself: always, never, or (auto) from what the last
// finished responses of the extension showed. An auto decision is forgotten 300 to 600 s after
// it was made.
//
// Threads: one object per process, shared by every request thread; each operation holds the
// object's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"
#include "util/StringHashSet.h"

namespace util {
class Log;
class RandomGenerator;
}  // namespace util

namespace technology::iis {

// Fills always and never (both cleared first) from a setting "<extension>:{always|never|auto}"
// joined by ","; a leading "." of an extension is dropped, the value compares without regard to
// case. Malformed pieces are skipped with a warning when log is given.
void parseInjectionSpeedup(util::Log* log, const util::String& setting, util::StringHashSet& always,
                           util::StringHashSet& never);

class InjectionMentalist {
public:
    // Microseconds since 1970.
    using Clock = std::function<int64_t()>;
    static constexpr int32_t PERIOD_SECONDS = 300;

    struct ExtensionEntry {
        bool applySpeedup = false;
        util::String extension;
        int64_t nextReset = 0;
        int64_t period = 0;
        util::RandomGenerator* random = nullptr;
    };

    // The sets become the object's; random is not owned. A null clock is the system's.
    InjectionMentalist(util::RandomGenerator& random, std::unique_ptr<util::StringHashSet> always,
                       std::unique_ptr<util::StringHashSet> never, Clock clock = nullptr);
    ~InjectionMentalist();
    InjectionMentalist(const InjectionMentalist&) = delete;
    InjectionMentalist& operator=(const InjectionMentalist&) = delete;

    bool shouldApplySpeedup(const util::String& extension);
    // After the last send of a response of the extension: whether it was injected.
    void reportInjection(const util::String& extension, bool injected);

private:
    ExtensionEntry& entryFor(const util::String& extension, int64_t now);
    void reset(ExtensionEntry& entry, int64_t now);
    bool decidedByList(const util::String& extension) const;

    util::AprPool pool_;
    util::Mutex mutex_;
    util::HashMap<util::String, ExtensionEntry*> entries_;
    std::unique_ptr<util::StringHashSet> always_;
    std::unique_ptr<util::StringHashSet> never_;
    int32_t period_ = PERIOD_SECONDS;
    util::RandomGenerator* random_;
    Clock clock_;
};

}  // namespace technology::iis
