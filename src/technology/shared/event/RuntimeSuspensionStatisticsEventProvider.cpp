/*
 * Reports suspensions and resource exhaustions per interval. record stores the latest exhaustion
 * totals at any time; on the timer, run starts a send, prepare turns the totals into increases and
 * fetches the suspension figures, and writePayload puts out what prepare stored. mutex_ guards the
 * values shared by these three methods.
 */
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/TimerSend.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;

// mutex_ is created from pool_, so pool_ has to stay declared before it.
RuntimeSuspensionStatisticsEventProvider::RuntimeSuspensionStatisticsEventProvider(SharedAgent* agent)
    : pool_(static_cast<apr_pool_t*>(nullptr), "RuntimeSuspensionStatisticsEventProvider"),
      mutex_(pool_.getPool(), "DeadManSwitch"), agent_(agent) {}

void* RuntimeSuspensionStatisticsEventProvider::run(apr_thread_t*, void* arg) {
    sendOnTimer(arg, *this, Arguments(-1));
    return nullptr;
}

void RuntimeSuspensionStatisticsEventProvider::record(int32_t outOfMemoryErrors, int32_t heapExhaustions,
                                                      int32_t threadExhaustions) {
    util::AutoLock<util::Mutex> lock(&mutex_);
    // The arguments replace the stored values and are not added to them, so callers pass totals,
    // not increments.
    current_[0] = outOfMemoryErrors;
    current_[1] = heapExhaustions;
    current_[2] = threadExhaustions;
}

bool RuntimeSuspensionStatisticsEventProvider::isDebug() const {
    agent::Configuration* configuration = agent_->getConfiguration();
    agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugSuspensionAndExhaustionNative &&
           util::Log::isLoggable(agent_->getLog(), util::Log::DEBUG);
}

bool RuntimeSuspensionStatisticsEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    EventProvider::prepare(subAgentId, arguments);
    // Has to come before isDebug, which uses agent_ without a test.
    if (agent_ == nullptr) return false;
    util::TimeProvider* time = agent_->getTimeProvider();
    const int64_t stamp = time != nullptr ? time->getTicks() : 0;
    int32_t count = 0;
    int64_t suspended = 0;
    // The agent is asked before mutex_ is taken, so record is not held up by these calls.
    agent_->takeSuspensionStatistics(count, suspended);
    const bool debug = isDebug();
    util::AutoLock<util::Mutex> lock(&mutex_);
    timeStamp_ = stamp;
    suspensionCount_ = count;
    suspensionTime_ = suspended;
    for (int i = 0; i < 3; ++i) {
        // Subtracting as unsigned avoids signed overflow when a total wraps: from 2147483647 to
        // -2147483648 the increase is 1. In the plain case, 5 before and 8 now give 3.
        delta_[i] = static_cast<int32_t>(static_cast<uint32_t>(current_[i]) - static_cast<uint32_t>(previous_[i]));
        // The new baseline is set under the same lock as the difference, so a total recorded in
        // between cannot be missed or counted twice.
        previous_[i] = current_[i];
    }
    if (debug) {
        util::Log* log = agent_->getLog();
        // In the log, "current" means the increases since the last prepare, "total" the running
        // totals.
        log->log(util::Log::DEBUG, "RuntimeSuspensionStatisticsEventProvider: current = (%d, %d, %d)", delta_[0],
                 delta_[1], delta_[2]);
        log->log(util::Log::DEBUG, "RuntimeSuspensionStatisticsEventProvider: total = (%d, %d, %d)", current_[0],
                 current_[1], current_[2]);
    }
    return true;
}

void RuntimeSuspensionStatisticsEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    // Holding the lock for the whole payload keeps its fields from one and the same prepare.
    util::AutoLock<util::Mutex> lock(&mutex_);
    buffer.putLong(timeStamp_);
    buffer.putInt(suspensionCount_);
    buffer.putLong(suspensionTime_);
    buffer.putInt3(delta_[0], delta_[1], delta_[2]);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
