/*
 * Gathers process data when the timer fires and writes it as one event. run hands the provider to
 * sendOnTimer; prepare fills record_, and writePayload serialises that member and ignores its
 * arguments, so a prepare that answered true has to come before the write. record_ has no lock
 * here, so collecting and writing must not overlap. Texts go through writer_, which is either the
 * caller's or one the provider made itself.
 */
#include "technology/shared/event/ProcessMetricEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/shared/event/TimerSend.h"
#include "util/Log.h"
#include "util/ProcessMetrics.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;

ProcessMetricEventProvider::ProcessMetricEventProvider(agent::BaseAgent* agent, util::ProcessMetrics* metrics,
                                                       StringWriter* writer)
    : agent_(agent), metrics_(metrics), pool_(static_cast<apr_pool_t*>(nullptr), "ProcessMetricEventProvider"),
      writer_(writer) {
    // ownWriter_ is set only on this path, so the destructor can tell a writer made here from one
    // that belongs to the caller.
    if (writer_ == nullptr) writer_ = ownWriter_ = new StringWriter(pool_.getPool());
}

// With a caller's writer ownWriter_ is null and the delete does nothing. The body runs before
// pool_ is destroyed, so an own writer goes before the pool it was built on.
ProcessMetricEventProvider::~ProcessMetricEventProvider() { delete ownWriter_; }

// True implies that agent_ is not null, because the flags are reached only through it.
// writePayload relies on this when it fetches the log.
bool ProcessMetricEventProvider::isDebug() const {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugProcessMetricsNative &&
           util::Log::isLoggable(agent_->getLog(), util::Log::DEBUG);
}

bool ProcessMetricEventProvider::isDisabled(agent::BaseAgent* agent) {
    agent::Configuration* configuration = agent != nullptr ? agent->getConfiguration() : nullptr;
    agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugDisableProcessMetricsNative;
}

void* ProcessMetricEventProvider::run(apr_thread_t*, void* arg) {
    // The flag is read on each run, so setting it later stops the next send without unregistering
    // the provider.
    if (!isDisabled(agent_)) sendOnTimer(arg, *this, Arguments(-1));
    return nullptr;
}

bool ProcessMetricEventProvider::prepare(int32_t, const EventArguments&) {
    // Without a pattern record_ keeps its former content.
    if (metrics_ == nullptr || !metrics_->hasPattern()) return false;
    metrics_->getMetrics(record_);
    return true;
}

void ProcessMetricEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    const bool debug = isDebug();
    util::Log* log = debug ? agent_->getLog() : nullptr;
    buffer.putLong(static_cast<int64_t>(record_.timestamp));
    writer_->writeString(buffer, record_.processPatternString.c_str());
    if (debug) {
        log->log(util::Log::DEBUG, "ProcessMetricEventProvider: Sending process infos matching '%s'",
                 record_.processPatternString.c_str());
    }
    const util::ProcessMetricInfo& info = record_.processInfo;
    if (info.hasError) {
        // -1 keeps a failed collection apart from one that matched nothing, which is sent as 0
        // with no entries after it.
        buffer.putInt(-1);
        writer_->writeString(buffer, info.error.c_str());
        if (debug) {
            log->log(util::Log::DEBUG, "ProcessMetricEventProvider: Error getting matching processes - %s",
                     info.error.c_str());
        }
        return;
    }
    const int32_t count = static_cast<int32_t>(info.processes.size());
    buffer.putInt(count);
    if (debug) log->log(util::Log::DEBUG, "ProcessMetricEventProvider:   %d matching processes found", count);
    int32_t written = 0;
    // The count is already in the buffer, so the loop is also bounded by it.
    for (util::Map<int32_t, util::ProcessInfo>::Iterator it(info.processes); it.hasNext() && written < count;
         ++written) {
        const auto& entry = it.next();
        const util::ProcessInfo& process = entry.second;
        buffer.putInt(entry.first);
        const int16_t matched = static_cast<int16_t>(process.matchedPatterns.size());
        buffer.putShort(matched);
        // Reading the 16-bit value back as unsigned keeps the loop in step with the count just
        // sent: 40000 elements go out as -25536 and left is 40000 again; 65537 go out as 1 and one
        // text follows.
        int32_t left = static_cast<uint16_t>(matched);
        for (util::Set<util::String>::Iterator m(process.matchedPatterns); m.hasNext() && left > 0; --left) {
            writer_->writeString(buffer, m.next().c_str());
        }
        writer_->writeString(buffer, process.name.c_str());
        writer_->writeString(buffer, process.commandLine.c_str());
        buffer.putByte(static_cast<uint8_t>(process.state));
        if (debug) log->log(util::Log::DEBUG, "ProcessMetricEventProvider: %s", process.toString().c_str());
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
