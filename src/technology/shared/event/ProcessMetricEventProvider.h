// ProcessMetric (50): the processes that the collector's pattern selects. Payload: i64 time
// stamp; cached string pattern; i32 count (-1 when the collection failed, then the cached error
// text); then per process i32 pid, i16 number of matched elements, the matched elements, name
// and command line (cached strings each) and u8 state. Texts are written through the string
// cache writer, so a text already defined on the connection takes two bytes.
//
// Threads: run, prepare and write on the sender's timer thread; the writer's cache has its own
// lock (the controller empties it on a new connection).
#pragma once

#include <cstdint>

#include "agent/communication/EventBuffer.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/ProcessMetricRecord.h"
#include "util/Runnable.h"
#include "util/SimpleStringCacheWriter.h"

namespace util {
class ProcessMetrics;
}

namespace technology {
namespace shared {
namespace event {

class ProcessMetricEventProvider
    : public TypedEventProvider<ProcessMetricEventProvider, agent::communication::event::EVENT_PROCESS_METRIC>,
      public util::Runnable {
public:
    using StringWriter = util::SimpleStringCacheWriter<agent::communication::EventBuffer>;

    // agent (debug flags, log) and metrics are not owned and may be null (no metrics: nothing
    // sent). writer is not owned; null gives the provider a writer of its own. Throws
    // AprException or std::bad_alloc.
    ProcessMetricEventProvider(agent::BaseAgent* agent, util::ProcessMetrics* metrics,
                               StringWriter* writer = nullptr);
    ~ProcessMetricEventProvider() override;

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);
    // True after collecting into the provider's record while a pattern is set.
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;

    // Sends unless debugDisableProcessMetrics is set. arg is the agent::communication::EventSender.
    void* run(apr_thread_t* thread, void* arg) override;

    // Whether agent's debug flag debugDisableProcessMetricsNative stops the process and OS metrics
    // (agent may be null: no).
    static bool isDisabled(agent::BaseAgent* agent);

    // The writer whose cache must be emptied when the connection is new.
    StringWriter& getStringWriter() { return *writer_; }
    const util::ProcessMetricRecord& getRecord() const { return record_; }

private:
    bool isDebug() const;

    agent::BaseAgent* agent_;        // not owned
    util::ProcessMetrics* metrics_;  // not owned
    util::AprPool pool_;
    StringWriter* ownWriter_ = nullptr;
    StringWriter* writer_;
    util::ProcessMetricRecord record_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
