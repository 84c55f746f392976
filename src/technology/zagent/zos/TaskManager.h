// The remote agent's housekeeping tasks: added while the agent is made, then all run, in the
// order they were added, each time runAll is called. A task added after the first run is
// refused (deleted).
//
// Threads: not locked; tasks are added during the agent's construction and runAll runs on one
// thread (the server socket listener's).
#pragma once

#include <memory>
#include <vector>

#include "util/Runnable.h"

namespace zagent::zos {

class TaskManager {
public:
    TaskManager() = default;
    virtual ~TaskManager() = default;

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Takes the task over; after the first runAll it is deleted unused. Answers whether it was
    // kept.
    bool addTask(util::Runnable* task);
    // Marks the manager as run and runs every task once, in order.
    void runAll();

    bool hasRun() const { return hasRun_; }

private:
    std::vector<std::unique_ptr<util::Runnable>> tasks_;
    bool hasRun_ = false;
};

}  // namespace zagent::zos
