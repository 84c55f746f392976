// The chainlet filter: keeps the configured share of the mainframe's linked paths whole. Once
// more than a sample of new linked paths has been counted, a new linked path is thinned whenever
// the share of whole paths so far exceeds the keep percentage: it keeps its first method levels,
// and the paths it links to by a custom tag are dropped whole.
//
// Threads: accept runs on every reader and worker thread; the path and parent maps each take
// their own mutex per operation. All messages of one path arrive on one thread, so a tracked
// path's counters go unlocked; the filter's counters and the trivial flag, which every thread
// shares, are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace agent {
class LinkId;
}
namespace zagent::protocol::osr::communication {
class MessageHeader;
}
namespace util {
class Log;
}

namespace zagent::handler {

// The process-wide keep percentage, 0 to 100 (100 at start).
uint16_t getKeepPercentage();
// Stores thousandths / 1000 when that lies in 0..100, else keeps the old value; answers the old.
uint16_t setKeepPercentage(uint32_t thousandths);

class IChainletFilter {
public:
    virtual ~IChainletFilter() = default;
    // True when the next new path is to be thinned.
    virtual bool shouldFilter() = 0;
    virtual void countPassed() = 0;
    virtual void countFiltered() = 0;
};

class ChainletFilter : public IChainletFilter {
public:
    static constexpr uint32_t DEFAULT_MINIMUM_SAMPLE = 100;

    bool shouldFilter() override;
    void countPassed() override { passed_.fetch_add(1, std::memory_order_relaxed); }
    void countFiltered() override { filtered_.fetch_add(1, std::memory_order_relaxed); }
    void setMinimumSample(uint32_t sample) { minimumSample_.store(sample, std::memory_order_relaxed); }
    uint32_t getPassed() const { return passed_.load(std::memory_order_relaxed); }
    uint32_t getFiltered() const { return filtered_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> passed_{0};
    std::atomic<uint32_t> filtered_{0};
    std::atomic<uint32_t> minimumSample_{DEFAULT_MINIMUM_SAMPLE};
};

class ChainletFilterHandler;

// A tracked path: thinned, or dropped whole (dropAll) as the child of a thinned path.
class FilteredPath {
public:
    FilteredPath(ChainletFilterHandler* owner, bool dropAll) : owner_(owner), dropAll(dropAll) {}
    // Takes its child tags out of the owner's parents.
    ~FilteredPath();
    FilteredPath(const FilteredPath&) = delete;
    FilteredPath& operator=(const FilteredPath&) = delete;

    void addChildTag(const std::string& tag) { childTags_.push_back(tag); }

private:
    ChainletFilterHandler* owner_;
    std::vector<std::string> childTags_;

public:
    bool dropAll;
    uint16_t depth = 0;
    uint16_t enters = 0;
    uint16_t exits = 0;
};

class ChainletFilterHandler {
public:
    // log is not owned (may be null).
    explicit ChainletFilterHandler(util::Log* log);
    virtual ~ChainletFilterHandler();
    ChainletFilterHandler(const ChainletFilterHandler&) = delete;
    ChainletFilterHandler& operator=(const ChainletFilterHandler&) = delete;

    // Whether message may reach the handler; linkId for start linked path and insert link.
    bool accept(const protocol::osr::communication::MessageHeader* message, const agent::LinkId* linkId);
    virtual bool isAllowed(int32_t eventId, const std::string& pathKey, const agent::LinkId* linkId);
    // True when the keep percentage is 0.
    virtual bool isDropAll();
    // Forgets every tracked path and child tag.
    void clear();

    // The key of a message's path: its eight path-id bytes in upper-case hexadecimal.
    static std::string pathKeyOf(const protocol::osr::communication::MessageHeader& message);
    // The hexadecimal bytes of a custom tag; empty for none, an empty link or a standard tag.
    std::string childTagOf(const agent::LinkId* linkId);

    size_t getTrackedCount();
    bool isTrivial() const { return trivial_.load(std::memory_order_relaxed); }
    ChainletFilter& getFilter() { return *filter_; }

private:
    friend class FilteredPath;
    void removeChildTag(const std::string& tag);
    std::unique_ptr<FilteredPath> takePath(const std::string& key);
    FilteredPath* findPath(const std::string& key);
    void track(const std::string& key, bool dropAll);

    util::Log* log_;
    std::mutex pathsMutex_;
    std::map<std::string, std::unique_ptr<FilteredPath>> paths_;
    std::mutex parentsMutex_;
    std::map<std::string, std::string> parents_;
    std::atomic<bool> trivial_{false};
    std::unique_ptr<ChainletFilter> filter_;
};

}  // namespace zagent::handler
