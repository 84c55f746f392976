// The groups of alternative collectors an agent may connect to, with the group and endpoint in
// use. The configured collector always stays as the last group.
//
// Threads: every operation takes the list's own mutex, so the thread that stores a list the
// collector sent never frees a group that a channel thread is stepping through, and the collector
// endpoint it maintains is never read half-written. The operations copy what they return.
#pragma once

#include <cstdint>

#include "agent/EndPoint.h"
#include "util/ArrayList.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

class CollectorList {
public:
    using Group = util::ArrayList<EndPoint>;
    using Groups = util::ArrayList<Group>;

    static constexpr uint64_t INITIAL_CAPACITY = 4;

    // collector: the configuration's collector endpoint; the list writes the endpoint it chooses
    // there, under its mutex. Not owned, outlives the list. Throws AprException or
    // std::bad_alloc when the mutex cannot be made.
    explicit CollectorList(EndPoint* collector);

    CollectorList(const CollectorList&) = delete;
    CollectorList& operator=(const CollectorList&) = delete;

    // Moves to the next group (after the last the first) and makes its first endpoint the
    // collector endpoint, which it returns. OutOfRangeException on an empty list or group.
    EndPoint nextGroup();
    // Moves to the next endpoint of the current group; past the group's end, with switchGroup
    // as nextGroup, without it back to the group's first endpoint. The endpoint reached becomes
    // the collector endpoint and is returned. OutOfRangeException on an empty list or group.
    EndPoint nextEndPoint(bool switchGroup);

    uint64_t getEndPointCount() const;
    uint64_t getGroupCount() const;
    uint64_t getCurrentGroup() const;
    uint64_t getCurrentEndPoint() const;
    // A copy of every group.
    Groups getGroups() const;

    // The collector endpoint, copied under the mutex: readers on other threads use these.
    EndPoint getCollector() const;
    void setCollector(const EndPoint& endPoint);

    // The group's endpoints as "host:port", joined by "|".
    static util::String formatGroup(const Group& group);
    // One info line per group, labelled "Server/Collector", for the first PRINT_LIMIT groups, and
    // one line with the count of the others. Nothing without a log.
    void print(util::Log* log) const;
    static constexpr uint64_t PRINT_LIMIT = 20;

    // Empty groups are left out by both, so that stepping never meets one.
    // After loading: the list becomes loaded followed by a group holding only the collector
    // endpoint, current group and endpoint 0, and the collector endpoint the first endpoint of
    // the first group.
    void assignLoaded(const Groups& loaded);
    // After the collector sent a list: the list becomes groups followed by a copy of the present
    // last group (the configured collector), current group and endpoint 0; with selectFirst the
    // collector endpoint becomes the first endpoint of the first group. OutOfRangeException
    // (nothing changed) when the present list is empty.
    void replace(const Groups& groups, bool selectFirst);

private:
    // Under mutex_.
    EndPoint selectLocked(uint64_t group, uint64_t endPoint);

    util::AprPool pool_;
    mutable util::Mutex mutex_;
    EndPoint* collector_;
    Groups groups_;
    uint64_t currentGroup_ = 0;
    uint64_t currentEndPoint_ = 0;
};

}  // namespace agent
