// HostMetric (48), sent every period from the "nativeTimer" thread: one event with every host
// metric group, each either with its values or with the text that says why it has none.
//
// Payload (big-endian; floats IEEE single precision; a text is a cached string: the 16-bit id of
// a text already defined, else -1, the new id and the UTF-8 text). "value or text" means: the
// value, or -1 in the value's width followed by the text when the element's slot holds one.
//   i64 time stamp of the collection pass
//   CPU load:   f32 load                              | f32 -1.0, text
//   CPU usage:  f32 system, user, idle, wait           | f32 -1.0, text
//   memory:     i64 total, available, used (bytes)     | i64 -1, text
//   swap:       as memory
//   page faults: i64 count                            | i64 -1, text
//   network:    i16 n, n interfaces                    | i16 -1, text
//   disks:      i16 n, n disks                         | i16 -1, text
//   physical:   i16 n, n physical disks                | i16 -1, text
// interface: text name; i64 speed, received, transmitted, each value or text.
// disk: text mount path, text file-system type; i64 total, available, used, each value or text;
//   then i64 -1 and the I/O text, or the five I/O values below.
// physical disk: i64 disk number (unsigned 32-bit widened), bytes written, bytes read, write
//   operations, read operations.
// Counters are cumulative as the system reports them. Lists longer than 32767 elements send
// their first 32767.
//
// Threads: prepare, write and run on the timer thread only. The texts prepare takes from the
// metrics stay valid until the next collection pass, which only prepare starts.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/ArrayList.h"
#include "util/HostMetrics.h"
#include "util/Runnable.h"
#include "util/SimpleStringCacheWriter.h"

namespace agent {
class DebugFlags;
namespace communication {
class EventSender;
}  // namespace communication
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class HostMetricEventProvider
    : public TypedEventProvider<HostMetricEventProvider, agent::communication::event::EVENT_HOST_METRIC>,
      public util::Runnable {
public:
    static constexpr int32_t MAX_ELEMENTS = 32767;

    // metrics and flags are not owned and outlive the provider; either may be null (no metrics:
    // nothing to send; no flags: never disabled). The string-id cache lives in a sub-pool of
    // pool (null: a root pool). Throws AprException or std::bad_alloc.
    HostMetricEventProvider(util::HostMetrics* metrics, const agent::DebugFlags* flags = nullptr,
                            apr_pool_t* pool = nullptr);
    ~HostMetricEventProvider() override;

    // Runs a collection pass and copies every group; false only without a metrics object.
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    // Writes what the last prepare copied. Throws the buffer exceptions; the texts defined by a
    // write that throws are forgotten again, so the next event defines them anew.
    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);

    // arg is the agent::communication::EventSender running this provider (null: nothing). Sends
    // one event with sub-agent id -1 unless debugDisableHostMetricsNative is set. Answers null.
    void* run(apr_thread_t* thread, void* arg) override;

    // Creates a provider over metrics and hands it to sender's timer thread, which owns it from
    // then on. Null, with nothing registered, without metrics or when it cannot be made.
    static HostMetricEventProvider* registerWith(agent::communication::EventSender& sender,
                                                 util::HostMetrics* metrics, const agent::DebugFlags* flags,
                                                 apr_pool_t* pool);

    int64_t getTimeStamp() const { return timeStamp_; }

private:
    class Writer;

    util::HostMetrics* metrics_;             // not owned
    const agent::DebugFlags* flags_;         // not owned
    util::SimpleStringCacheWriter<agent::communication::EventBuffer> strings_;
    int64_t timeStamp_ = -1;
    // Slot texts in the order CPU usage, CPU load, memory, swap, page faults, network, disks,
    // physical disks; null when the group has values.
    const char* errors_[util::HostMetrics::SLOT_COUNT] = {};
    float cpuLoad_ = 0;
    float cpuUsage_[4] = {0, 0, 0, 0};  // system, user, idle, wait
    int64_t memory_[3] = {0, 0, 0};     // total, available, used
    int64_t swap_[3] = {0, 0, 0};
    int64_t pageFaults_ = 0;
    util::ArrayList<util::HostMetrics::NetworkInterface> networkInterfaces_;
    util::ArrayList<util::HostMetrics::Disk> disks_;
    util::ArrayList<util::HostMetrics::PhysicalDisk> physicalDisks_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
