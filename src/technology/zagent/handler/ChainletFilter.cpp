/*
 * Decides message by message what goes through of the mainframe's paths. While the keep percentage
 * is 0 or 100, accept can answer at once; otherwise isAllowed looks the path up by its hexadecimal
 * key. The start of an untracked linked path is checked first against the child tags of thinned
 * paths, then against the running share. A path chosen for thinning or dropping gets an entry that
 * rules its later messages until its end message removes it; a path passed whole gets none.
 */
#include "technology/zagent/handler/ChainletFilter.h"

#include "agent/LinkId.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "util/Log.h"

namespace zagent::handler {

namespace {

using protocol::osr::communication::EventId;

std::atomic<uint16_t> keepPercentage{100};

}  // namespace

uint16_t getKeepPercentage() { return keepPercentage.load(); }

// The integer division drops the remainder: 12999 stores 12, 999 stores 0, and 101000 is refused.
uint16_t setKeepPercentage(uint32_t thousandths) {
    const uint16_t old = keepPercentage.load();
    const uint32_t value = thousandths / 1000;
    if (value <= 100) keepPercentage.store(static_cast<uint16_t>(value));
    return old;
}

// Only reads the counters; isAllowed counts the outcome afterwards. With keep 25 and the default
// sample, the first 101 counted paths pass, then 303 are thinned until 101 of 404 is exactly 25,
// which is no longer above keep, so the next one passes.
bool ChainletFilter::shouldFilter() {
    const uint16_t keep = getKeepPercentage();
    if (keep >= 100) return false;
    if (keep == 0) return true;
    const uint32_t passed = getPassed();
    const uint32_t n = passed + getFiltered();
    if (n < 1 || n <= minimumSample_.load(std::memory_order_relaxed)) return false;
    const float share = static_cast<float>(passed) / static_cast<float>(n) * 100.0f;
    return share > static_cast<float>(keep);
}

FilteredPath::~FilteredPath() {
    for (const std::string& tag : childTags_) owner_->removeChildTag(tag);
}

ChainletFilterHandler::ChainletFilterHandler(util::Log* log) : log_(log), filter_(std::make_unique<ChainletFilter>()) {
    const uint16_t keep = getKeepPercentage();
    trivial_ = keep == 0 || keep == 100;
}

// clear must run while all members still exist: parents_ and parentsMutex_ are declared after
// paths_ and so are destroyed before it, yet the destructors of the entries use both.
ChainletFilterHandler::~ChainletFilterHandler() { clear(); }

void ChainletFilterHandler::clear() {
    // The entries are swapped out under pathsMutex_ and destroyed before parentsMutex_ is taken
    // here, because each destructor locks that mutex through removeChildTag and one thread must
    // not lock a std::mutex twice.
    std::map<std::string, std::unique_ptr<FilteredPath>> paths;
    {
        std::lock_guard<std::mutex> lock(pathsMutex_);
        paths.swap(paths_);
    }
    paths.clear();  // each removes its child tags
    std::lock_guard<std::mutex> lock(parentsMutex_);
    parents_.clear();
}

size_t ChainletFilterHandler::getTrackedCount() {
    std::lock_guard<std::mutex> lock(pathsMutex_);
    return paths_.size();
}

bool ChainletFilterHandler::isDropAll() { return getKeepPercentage() == 0; }

std::string ChainletFilterHandler::pathKeyOf(const protocol::osr::communication::MessageHeader& message) {
    const util::String hex = protocol::osr::StringConv::toHex(
        message.getPathId(), static_cast<int32_t>(protocol::osr::communication::MessageHeader::PATH_ID_SIZE));
    return std::string(hex.c_str(), static_cast<size_t>(hex.length()));
}

std::string ChainletFilterHandler::childTagOf(const agent::LinkId* linkId) {
    util::Log::logAt(log_, util::Log::FINEST, "Fetching childTag from LinkId ...");
    std::string tag;
    if (linkId != nullptr && linkId->getLength() > 0 && !linkId->isTag()) {
        const util::String hex = protocol::osr::StringConv::toHex(linkId->getData(), linkId->getLength());
        tag.assign(hex.c_str(), static_cast<size_t>(hex.length()));
    }
    util::Log::logAt(log_, util::Log::FINEST, "Got childTag[%s]", tag.c_str());
    return tag;
}

void ChainletFilterHandler::removeChildTag(const std::string& tag) {
    util::Log::logAt(log_, util::Log::FINEST, "Removing childTag[%s]", tag.c_str());
    std::lock_guard<std::mutex> lock(parentsMutex_);
    parents_.erase(tag);
}

std::unique_ptr<FilteredPath> ChainletFilterHandler::takePath(const std::string& key) {
    std::lock_guard<std::mutex> lock(pathsMutex_);
    auto entry = paths_.find(key);
    if (entry == paths_.end()) return nullptr;
    std::unique_ptr<FilteredPath> path = std::move(entry->second);
    paths_.erase(entry);
    return path;
}

FilteredPath* ChainletFilterHandler::findPath(const std::string& key) {
    std::lock_guard<std::mutex> lock(pathsMutex_);
    auto entry = paths_.find(key);
    return entry == paths_.end() ? nullptr : entry->second.get();
}

void ChainletFilterHandler::track(const std::string& key, bool dropAll) {
    auto path = std::make_unique<FilteredPath>(this, dropAll);
    // Declared before the lock, so a replaced entry is destroyed after pathsMutex_ is released and
    // its destructor does not take parentsMutex_ while pathsMutex_ is held.
    std::unique_ptr<FilteredPath> replaced;
    std::lock_guard<std::mutex> lock(pathsMutex_);
    std::unique_ptr<FilteredPath>& slot = paths_[key];
    replaced = std::move(slot);
    slot = std::move(path);
}

bool ChainletFilterHandler::accept(const protocol::osr::communication::MessageHeader* message, const agent::LinkId* linkId) {
    if (trivial_) {
        if (getKeepPercentage() == 100) return true;
        if (isDropAll()) return false;
        trivial_ = false;
    }
    if (message == nullptr) return false;
    return isAllowed(message->getType(), pathKeyOf(*message), linkId);
}

bool ChainletFilterHandler::isAllowed(int32_t eventId, const std::string& pathKey, const agent::LinkId* linkId) {
    const char* key = pathKey.c_str();
    util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - whether to filter eventType[%d] ...", key, eventId);
    // A change to 0 or 100 brings back the shortcut in accept only when no path is tracked, so
    // paths already thinned or dropped keep their rules to the end.
    if (getTrackedCount() == 0) {
        if (getKeepPercentage() == 100) {
            trivial_ = true;
            return true;
        }
        if (isDropAll()) {
            trivial_ = true;
            return false;
        }
    }
    FilteredPath* path = findPath(pathKey);
    if (path != nullptr) {
        if (eventId == EventId::EndPath) {
            if (path->depth != 0) {
                util::Log::logAt(log_, util::Log::WARNING, "ppfhId[%s] - invalid method stack depth [%d] at path end",
                                 key, static_cast<int>(path->depth));
            }
            std::unique_ptr<FilteredPath> ended = takePath(pathKey);
            // The end message passes for a thinned path, whose start was let through, and is
            // refused for a dropped one. Destroying the entry withdraws its child tags, so a
            // linked path that starts later is judged as a new one.
            const bool thinned = ended != nullptr && !ended->dropAll;
            ended.reset();
            util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - filter done", key);
            return thinned;
        }
        if (path->dropAll) return false;
        switch (eventId) {
            case EventId::InsertLink: {
                const std::string tag = childTagOf(linkId);
                if (!tag.empty()) {
                    {
                        std::lock_guard<std::mutex> lock(parentsMutex_);
                        parents_[tag] = pathKey;
                    }
                    path->addChildTag(tag);
                    util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - add childTag[%s]", key, tag.c_str());
                }
                return true;
            }
            case EventId::Enter:
                // Depth also counts the refused enters, since every exit lowers it; only the first
                // two enters pass.
                ++path->depth;
                if (path->enters >= 2) return false;
                util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - not filter method-enter", key);
                ++path->enters;
                return true;
            case EventId::Exit:
                --path->depth;
                // Lets through the exits that match the two passed enters. For nested A, B, C: C
                // leaves depth 2 and is refused; B leaves depth 1 with no exits yet, sum 1, and
                // passes; A leaves depth 0 after one exit, sum 1, and passes.
                if (path->exits >= 2 || path->exits + path->depth >= 2) return false;
                ++path->exits;
                util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - not filter method-exit", key);
                return true;
            case EventId::Attachment:
                if (path->enters >= 2) return false;
                util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - not filter attachment", key);
                return true;
            default:
                return false;
        }
    }
    if (isDropAll()) return false;
    // Later messages of a path that passed whole find no entry and go through here.
    if (eventId != EventId::StartLinkedPath) return true;
    const std::string tag = childTagOf(linkId);
    util::Log::logAt(log_, util::Log::FINEST, "Locating parent of childTag[%s]", tag.c_str());
    bool hasParent = false;
    if (!tag.empty()) {
        std::lock_guard<std::mutex> lock(parentsMutex_);
        hasParent = parents_.count(tag) != 0;
    }
    // This check comes before the share check, and a dropped child enters neither counter, so it
    // does not shift the share.
    if (hasParent) {
        track(pathKey, true);
        util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - filter child start-path with childTag[%s]", key,
                         tag.c_str());
        return false;
    }
    if (filter_->shouldFilter()) {
        track(pathKey, false);
        filter_->countFiltered();
        util::Log::logAt(log_, util::Log::FINEST, "ppfhId[%s] - filter new start-path", key);
        return true;
    }
    filter_->countPassed();
    return true;
}

}  // namespace zagent::handler
