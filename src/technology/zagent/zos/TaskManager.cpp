/*
 * Owns a list of tasks and runs them one after another on the calling thread.
 */
#include "technology/zagent/zos/TaskManager.h"

namespace zagent::zos {

bool TaskManager::addTask(util::Runnable* task) {
    std::unique_ptr<util::Runnable> owned(task);
    if (owned == nullptr || hasRun_) return false;
    tasks_.push_back(std::move(owned));
    return true;
}

void TaskManager::runAll() {
    // Set before the loop, so a task that calls addTask while running is refused and cannot grow
    // the vector being iterated.
    hasRun_ = true;
    for (const std::unique_ptr<util::Runnable>& task : tasks_) task->run(nullptr, nullptr);
}

}  // namespace zagent::zos
