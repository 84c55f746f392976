/*
 * Keeps groups of alternative collector endpoints and a position (group, endpoint) in them, and
 * copies the endpoint at each newly chosen position into the caller's collector endpoint. The list
 * starts empty, so assignLoaded has to run before stepping or replace can succeed. nextGroup and
 * nextEndPoint then walk the position round the list, while replace swaps the groups in front of
 * the last one. Position, groups and collector endpoint change together under one mutex.
 */
#include "agent/CollectorList.h"

#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace agent {

CollectorList::CollectorList(EndPoint* collector)
    : pool_(static_cast<apr_pool_t*>(nullptr), "CollectorList_pool"),
      mutex_(pool_.getPool(), "CollectorListMutex"),
      collector_(collector),
      groups_(INITIAL_CAPACITY) {}

// Takes no lock itself, so the caller must already hold mutex_. The lookup comes first: if it
// throws, position and collector endpoint keep their old values.
EndPoint CollectorList::selectLocked(uint64_t group, uint64_t endPoint) {
    const EndPoint& chosen = groups_.get(group).get(endPoint);
    currentGroup_ = group;
    currentEndPoint_ = endPoint;
    *collector_ = chosen;
    return chosen;
}

EndPoint CollectorList::nextGroup() {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (groups_.size() == 0) throw util::OutOfRangeException();
    uint64_t next = currentGroup_ + 1 < groups_.size() ? currentGroup_ + 1 : 0;
    return selectLocked(next, 0);
}

EndPoint CollectorList::nextEndPoint(bool switchGroup) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (groups_.size() == 0) throw util::OutOfRangeException();
    uint64_t group = currentGroup_ < groups_.size() ? currentGroup_ : 0;
    uint64_t next = currentEndPoint_ + 1;
    if (next < groups_.get(group).size()) return selectLocked(group, next);
    // With groups of 2 and 1 endpoints and position (0, 1), next is 2 and the group is used up:
    // switchGroup leads to (1, 0), otherwise to (0, 0). From (1, 0) switchGroup wraps to (0, 0).
    if (switchGroup) group = group + 1 < groups_.size() ? group + 1 : 0;
    return selectLocked(group, 0);
}

uint64_t CollectorList::getEndPointCount() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    uint64_t count = 0;
    // The configured collector's group counts too, and an endpoint listed in two groups counts
    // twice.
    for (uint64_t i = 0; i < groups_.size(); ++i) count += groups_.get(i).size();
    return count;
}

uint64_t CollectorList::getGroupCount() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return groups_.size();
}

uint64_t CollectorList::getCurrentGroup() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return currentGroup_;
}

uint64_t CollectorList::getCurrentEndPoint() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return currentEndPoint_;
}

CollectorList::Groups CollectorList::getGroups() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    // The copy is made before the guard releases the mutex, so the caller can walk it without a
    // lock.
    return groups_;
}

EndPoint CollectorList::getCollector() const {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return *collector_;
}

void CollectorList::setCollector(const EndPoint& endPoint) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    *collector_ = endPoint;
}

util::String CollectorList::formatGroup(const Group& group) {
    util::String text;
    for (uint64_t i = 0; i < group.size(); ++i) {
        if (i > 0) text.append('|');
        text.append(group.get(i).toString());
    }
    return text;
}

void CollectorList::print(util::Log* log) const {
    if (!util::Log::isLoggable(log, util::Log::INFO)) return;
    util::AutoLock<util::Mutex> guard(&mutex_);
    // A long list is logged in summary: its first groups and the count of the others.
    const uint64_t shown = groups_.size() > PRINT_LIMIT ? PRINT_LIMIT : groups_.size();
    for (uint64_t i = 0; i < shown; ++i) {
        log->logAligned(util::Log::INFO, util::Log::LABEL_COLUMN, "Server/Collector", "%s",
                        formatGroup(groups_.get(i)).c_str());
    }
    // With 23 groups, 20 are printed and this line reports 3 more.
    if (groups_.size() > shown) {
        log->logAligned(util::Log::INFO, util::Log::LABEL_COLUMN, "Server/Collector", "... %" APR_UINT64_T_FMT " more",
                        static_cast<apr_uint64_t>(groups_.size() - shown));
    }
}

void CollectorList::assignLoaded(const Groups& loaded) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    Groups groups(loaded.size() + 1 > INITIAL_CAPACITY ? loaded.size() + 1 : INITIAL_CAPACITY);
    for (uint64_t i = 0; i < loaded.size(); ++i) {
        if (loaded.get(i).size() > 0) groups.add(loaded.get(i));
    }
    Group configured(1);
    // Must be read before selectLocked below overwrites the collector endpoint. If nothing was
    // loaded, this group is the only one and gets selected.
    configured.add(*collector_);
    groups.add(configured);
    groups_ = groups;
    selectLocked(0, 0);
}

void CollectorList::replace(const Groups& groups, bool selectFirst) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    // Also protects the index size() - 1 below, which would wrap round on an empty list.
    if (groups_.size() == 0) throw util::OutOfRangeException();
    Groups next(groups.size() + 1 > INITIAL_CAPACITY ? groups.size() + 1 : INITIAL_CAPACITY);
    for (uint64_t i = 0; i < groups.size(); ++i) {
        if (groups.get(i).size() > 0) next.add(groups.get(i));
    }
    next.add(groups_.get(groups_.size() - 1));
    groups_ = next;
    currentGroup_ = 0;
    currentEndPoint_ = 0;
    if (selectFirst) selectLocked(0, 0);
}

}  // namespace agent
