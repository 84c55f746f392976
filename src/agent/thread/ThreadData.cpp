#include "agent/thread/ThreadData.h"

#include "util/AutoLock.h"

namespace agent {
namespace thread {

const char* const ThreadData::UNKNOWN_NAME = "-";

ThreadData::ThreadData(BaseAgent* agent, void* thread, int64_t id) : agent_(agent), thread_(thread), id_(id) {}

ThreadData::~ThreadData() = default;

void* ThreadData::getThread() const { return thread_.load(std::memory_order_acquire); }

void ThreadData::setThread(void* thread) { thread_.store(thread, std::memory_order_release); }

util::String ThreadData::getThreadName() const {
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    return nameSet_ ? name_ : util::String(UNKNOWN_NAME);
}

void ThreadData::setThreadName(const char* name) {
    // The copy is made before the lock: the section only swaps representations.
    util::String copy(name != nullptr ? name : UNKNOWN_NAME);
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    name_ = std::move(copy);
    nameSet_ = true;
}

util::String ThreadData::getThreadGroupName() const {
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    return groupNameSet_ ? groupName_ : util::String(UNKNOWN_NAME);
}

void ThreadData::setThreadGroupName(const char* name) {
    util::String copy(name != nullptr ? name : UNKNOWN_NAME);
    util::AutoLock<util::SpinLock> guard(&namesLock_);
    groupName_ = std::move(copy);
    groupNameSet_ = true;
}

}  // namespace thread
}  // namespace agent
