/*
 * Turns a timer run into one alive() call on the provider; the result is null regardless.
 */
#include "technology/java/shared/DeadManSwitchTask.h"

#include "technology/shared/event/DeadManSwitchEventProvider.h"

namespace technology::java::shared {

void* DeadManSwitchTask::run(apr_thread_t*, void*) {
    if (provider_ != nullptr) provider_->alive();
    return nullptr;
}

}  // namespace technology::java::shared
