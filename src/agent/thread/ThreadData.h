// The agent's record of one runtime thread: its id, name, group and priority, and a value for
// the technology's use. The technology attaches one to each thread it knows.
//
// Threads: the thread that refreshes a record writes it; the dump and sampling threads read it.
// The names are kept under the record's own spin lock and read as copies, so a refresh never
// frees a text a reader still uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/SpinLock.h"
#include "util/String.h"

namespace agent {

class BaseAgent;

namespace thread {

class ThreadData {
public:
    // What a name reads while it is not set.
    static const char* const UNKNOWN_NAME;

    // agent and thread (the technology's reference to the runtime thread) are not owned.
    ThreadData(BaseAgent* agent, void* thread, int64_t id);

    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;

    // Virtual operations, in slot order.

    virtual ~ThreadData();
    // Rereads name, group and priority from the runtime.
    virtual void refresh() = 0;
    virtual void* getThread() const;
    virtual void setThread(void* thread);

    int64_t getId() const { return id_; }
    // UNKNOWN_NAME ("-") while not set.
    util::String getThreadName() const;
    // A null name stores UNKNOWN_NAME.
    void setThreadName(const char* name);
    util::String getThreadGroupName() const;
    void setThreadGroupName(const char* name);
    int32_t getPriority() const { return priority_.load(std::memory_order_relaxed); }
    int64_t getValue() const { return value_.load(std::memory_order_relaxed); }
    void setValue(int64_t value) { value_.store(value, std::memory_order_relaxed); }

    BaseAgent* getAgent() const { return agent_; }

protected:
    void setPriority(int32_t priority) { priority_.store(priority, std::memory_order_relaxed); }
    bool isGroupFetched() const { return groupFetched_.load(std::memory_order_relaxed); }
    void setGroupFetched(bool fetched) { groupFetched_.store(fetched, std::memory_order_relaxed); }

private:
    BaseAgent* agent_;                 // not owned
    std::atomic<void*> thread_;        // not owned
    const int64_t id_;
    std::atomic<bool> groupFetched_{false};
    // A name field and its flag, read and written under namesLock_.
    util::String readName(const util::String& field, const bool& set) const;
    void writeName(util::String& field, bool& set, const char* name);

    mutable util::SpinLock namesLock_{"ThreadDataNamesLock"};
    util::String name_;                // under namesLock_; empty = not set
    util::String groupName_;           // under namesLock_; empty = not set
    bool nameSet_ = false;             // under namesLock_
    bool groupNameSet_ = false;        // under namesLock_
    std::atomic<int32_t> priority_{0};
    std::atomic<int64_t> value_{0};
};

}  // namespace thread
}  // namespace agent
