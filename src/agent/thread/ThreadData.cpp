/*
 * Keeps a thread's record readable while another thread updates it. The thread reference is an
 * atomic; both names share one spin lock and one pair of helpers.
 */
#include "agent/thread/ThreadData.h"

#include "util/AutoLock.h"

namespace agent {
namespace thread {

const char* const ThreadData::UNKNOWN_NAME = "-";

ThreadData::ThreadData(BaseAgent* agent, void* thread, int64_t id) : agent_(agent), thread_(thread), id_(id) {}

ThreadData::~ThreadData() = default;

void* ThreadData::getThread() const { return thread_.load(std::memory_order_acquire); }

// Pairs with the acquire load in getThread: a reader that sees the new reference also sees what
// was written before it was stored.
void ThreadData::setThread(void* thread) { thread_.store(thread, std::memory_order_release); }

util::String ThreadData::readName(const util::String& field, const bool& set) const {
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    // The flag is passed by reference so that it is read under the lock, and the returned copy is
    // made before the guard lets go.
    return set ? field : util::String(UNKNOWN_NAME);
}

void ThreadData::writeName(util::String& field, bool& set, const char* name) {
    // The copy is made before the lock: the section only swaps representations.
    util::String copy(name != nullptr ? name : UNKNOWN_NAME);
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    field = std::move(copy);
    set = true;
}

util::String ThreadData::getThreadName() const { return readName(name_, nameSet_); }

void ThreadData::setThreadName(const char* name) { writeName(name_, nameSet_, name); }

util::String ThreadData::getThreadGroupName() const { return readName(groupName_, groupNameSet_); }

void ThreadData::setThreadGroupName(const char* name) { writeName(groupName_, groupNameSet_, name); }

}  // namespace thread
}  // namespace agent
