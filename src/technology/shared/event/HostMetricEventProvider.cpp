/*
 * Collects host metrics and serializes them as one event, replacing each group that failed by a
 * marker and an explanatory text. On the timer thread, run hands the provider to the sender;
 * prepare takes a snapshot into the fields, and writePayload then reads only that snapshot, so
 * prepare has to come first. Texts go through a string cache that outlives the single event: a
 * text is spelled out once and later sent as its id. The nested Writer keeps that cache in step
 * with what was really written, undoing new entries if the write does not finish.
 */
#include "technology/shared/event/HostMetricEventProvider.h"

#include <vector>

#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/String.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using util::HostMetrics;

// Writes the texts of one event and remembers which of them it defined, so that an event that
// never reaches the wire does not leave ids the collector has never seen.
class HostMetricEventProvider::Writer {
public:
    Writer(util::SimpleStringCacheWriter<EventBuffer>& strings, EventBuffer& buffer)
        : strings_(strings), buffer_(buffer) {}

    // Forgets the definitions unless commit was called.
    ~Writer() {
        // This also runs while an exception unwinds writePayload. Without the rollback, the next
        // event would send a bare id for a text whose definition was lost with the failed one.
        if (committed_) return;
        for (const Definition& d : defined_) strings_.forget(d.text, d.id);
    }

    void text(const char* text) {
        // A null text is sent as the empty string, so the field is present in the payload either
        // way.
        const util::String key(text != nullptr ? text : "");
        // The lookup must precede writeString, which may add the text to the cache; afterwards new
        // and old texts look alike. If two interfaces report the same new error, the first call
        // records a definition and the second finds it known, so it is listed once.
        const bool known = strings_.find(key) != util::SimpleStringCache::NO_ID;
        strings_.writeString(buffer_, key.c_str());
        if (!known) defined_.push_back(Definition{key, strings_.find(key)});
    }

    // The error decides: when it is set, value is ignored and -1 goes out in its place.
    void longOrText(int64_t value, const char* error) {
        if (error != nullptr) {
            buffer_.putLong(-1);
            text(error);
        } else {
            buffer_.putLong(value);
        }
    }

    // Value or text of slot of element.
    void longOrText(const util::ErrorProvider& element, int32_t slot, int64_t value) {
        longOrText(value, element.getErrorMessage(slot));
    }

    // The count, or -1 and the text; true when the elements follow.
    bool countOrText(uint64_t size, const char* error) {
        // A false result tells the caller to skip its element loop, since a reader that sees -1
        // expects a text and no elements.
        if (error != nullptr) {
            buffer_.putShort(-1);
            text(error);
            return false;
        }
        // The cast relies on the caller having limited size with sent. Unlimited, 40000 would
        // become -25536.
        buffer_.putShort(static_cast<int16_t>(size));
        return true;
    }

    void commit() { committed_ = true; }
    EventBuffer& buffer() { return buffer_; }

private:
    // Text and id are kept together because forget needs both.
    struct Definition {
        util::String text;
        util::SimpleStringCache::Id id;
    };

    util::SimpleStringCacheWriter<EventBuffer>& strings_;
    EventBuffer& buffer_;
    std::vector<Definition> defined_;
    // Starts false so that every early exit counts as a failed write.
    bool committed_ = false;
};

namespace {

// Caps a list at the largest positive 16-bit count: 40000 elements become 32767, while 12 stays
// 12. The result must serve as both the announced count and the loop bound, or the reader loses
// its place.
uint64_t sent(uint64_t size) {
    return size > static_cast<uint64_t>(HostMetricEventProvider::MAX_ELEMENTS)
               ? static_cast<uint64_t>(HostMetricEventProvider::MAX_ELEMENTS)
               : size;
}

void putIo(EventBuffer& buffer, const HostMetrics::PhysicalDisk& disk) {
    // Going through uint32_t prevents sign extension: a disk number of -1 is sent as 4294967295,
    // not as -1.
    buffer.putLong(static_cast<int64_t>(static_cast<uint32_t>(disk.diskNumber)));
    buffer.putLong2(disk.bytesWritten, disk.bytesRead);
    buffer.putLong2(disk.writeOperations, disk.readOperations);
}

}  // namespace

HostMetricEventProvider::HostMetricEventProvider(HostMetrics* metrics, const agent::DebugFlags* flags,
                                                 apr_pool_t* pool)
    : metrics_(metrics), flags_(flags), strings_(pool) {}

HostMetricEventProvider::~HostMetricEventProvider() = default;

bool HostMetricEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    if (metrics_ == nullptr) return false;
    // The base class records the call before any metric is read; a provider without metrics has
    // already left.
    EventProvider::prepare(subAgentId, arguments);
    HostMetrics& m = *metrics_;
    // One pass feeds all the getters below, so the groups and the time stamp belong to the same
    // collection.
    m.collectMetrics();
    timeStamp_ = m.getTimeStamp();
    // Each text is read after its getter, which may put one there (tolerance, negative load).
    m.getCpuLoad(cpuLoad_);
    // Only the pointer is stored. Another collection pass before writePayload could leave it
    // dangling.
    errors_[HostMetrics::SLOT_CPU_LOAD] = m.getErrorMessage(HostMetrics::SLOT_CPU_LOAD);
    m.getCpuUsage(cpuUsage_[0], cpuUsage_[1], cpuUsage_[2], cpuUsage_[3]);
    errors_[HostMetrics::SLOT_CPU_USAGE] = m.getErrorMessage(HostMetrics::SLOT_CPU_USAGE);
    m.getMemory(memory_[0], memory_[1], memory_[2]);
    errors_[HostMetrics::SLOT_MEMORY] = m.getErrorMessage(HostMetrics::SLOT_MEMORY);
    m.getSwap(swap_[0], swap_[1], swap_[2]);
    errors_[HostMetrics::SLOT_SWAP] = m.getErrorMessage(HostMetrics::SLOT_SWAP);
    m.getPageFaults(pageFaults_);
    errors_[HostMetrics::SLOT_PAGE_FAULTS] = m.getErrorMessage(HostMetrics::SLOT_PAGE_FAULTS);
    m.getNetworkInterfaces(networkInterfaces_);
    errors_[HostMetrics::SLOT_NETWORK] = m.getErrorMessage(HostMetrics::SLOT_NETWORK);
    m.getDisks(disks_);
    errors_[HostMetrics::SLOT_DISKS] = m.getErrorMessage(HostMetrics::SLOT_DISKS);
    m.getPhysicalDisks(physicalDisks_);
    errors_[HostMetrics::SLOT_PHYSICAL_DISKS] = m.getErrorMessage(HostMetrics::SLOT_PHYSICAL_DISKS);
    return true;
}

void HostMetricEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    // Declared before the first write so that its destructor covers every throw below.
    Writer w(strings_, buffer);
    buffer.putLong(timeStamp_);

    if (errors_[HostMetrics::SLOT_CPU_LOAD] != nullptr) {
        buffer.putFloat(-1.0f);
        w.text(errors_[HostMetrics::SLOT_CPU_LOAD]);
    } else {
        buffer.putFloat(cpuLoad_);
    }
    if (errors_[HostMetrics::SLOT_CPU_USAGE] != nullptr) {
        // A failed group is shorter than a good one: here a single float replaces four. The reader
        // has to test the first value before it knows what follows.
        buffer.putFloat(-1.0f);
        w.text(errors_[HostMetrics::SLOT_CPU_USAGE]);
    } else {
        buffer.putFloat2(cpuUsage_[0], cpuUsage_[1]);
        buffer.putFloat2(cpuUsage_[2], cpuUsage_[3]);
    }
    if (errors_[HostMetrics::SLOT_MEMORY] != nullptr) {
        // One -1 and the text stand for the whole group, so the three values of 8 bytes each are
        // not written.
        w.longOrText(-1, errors_[HostMetrics::SLOT_MEMORY]);
    } else {
        buffer.putLong3(memory_[0], memory_[1], memory_[2]);
    }
    if (errors_[HostMetrics::SLOT_SWAP] != nullptr) {
        w.longOrText(-1, errors_[HostMetrics::SLOT_SWAP]);
    } else {
        buffer.putLong3(swap_[0], swap_[1], swap_[2]);
    }
    w.longOrText(pageFaults_, errors_[HostMetrics::SLOT_PAGE_FAULTS]);

    // The capped size is computed once and used for both the header and the loop.
    const uint64_t interfaces = sent(networkInterfaces_.size());
    if (w.countOrText(interfaces, errors_[HostMetrics::SLOT_NETWORK])) {
        for (uint64_t i = 0; i < interfaces; ++i) {
            const HostMetrics::NetworkInterface& nic = networkInterfaces_[i];
            w.text(nic.name);
            // Each value has its own error slot, so an interface with an unknown speed can still
            // report its traffic counters.
            w.longOrText(nic, HostMetrics::NetworkInterface::SLOT_SPEED, nic.speed);
            w.longOrText(nic, HostMetrics::NetworkInterface::SLOT_RECEIVED, nic.received);
            w.longOrText(nic, HostMetrics::NetworkInterface::SLOT_TRANSMITTED, nic.transmitted);
        }
    }
    const uint64_t disks = sent(disks_.size());
    if (w.countOrText(disks, errors_[HostMetrics::SLOT_DISKS])) {
        for (uint64_t i = 0; i < disks; ++i) {
            const HostMetrics::Disk& disk = disks_[i];
            w.text(disk.name);
            w.text(disk.fileSystemType);
            w.longOrText(disk, HostMetrics::Disk::SLOT_TOTAL, disk.total);
            w.longOrText(disk, HostMetrics::Disk::SLOT_AVAILABLE, disk.available);
            w.longOrText(disk, HostMetrics::Disk::SLOT_USED, disk.used);
            // The I/O values share one slot and are sent all or none, unlike the three sizes
            // above, which fail one by one.
            const char* io = disk.getErrorMessage(HostMetrics::Disk::SLOT_IO);
            if (io != nullptr) {
                w.longOrText(-1, io);
            } else {
                // A Disk is accepted where putIo takes a PhysicalDisk, so both lists use the same
                // five-value layout.
                putIo(buffer, disk);
            }
        }
    }
    const uint64_t physical = sent(physicalDisks_.size());
    if (w.countOrText(physical, errors_[HostMetrics::SLOT_PHYSICAL_DISKS])) {
        // Physical disks have no error texts per element here; only the whole list can be replaced
        // by one.
        for (uint64_t i = 0; i < physical; ++i) putIo(buffer, physicalDisks_[i]);
    }
    // Must remain the last step: a throw after it would keep ids whose definitions were never
    // sent.
    w.commit();
}

void* HostMetricEventProvider::run(apr_thread_t*, void* arg) {
    if (arg == nullptr) return nullptr;
    // The flag is read on each run, so a change takes effect at the next one without registering
    // again. Leaving here also avoids the cost of a collection pass.
    if (flags_ != nullptr && flags_->debugDisableHostMetricsNative) return nullptr;
    EventSender* sender = static_cast<EventSender*>(arg);
    const Arguments arguments(-1);
    sender->sendEvent(*this, arguments);
    return nullptr;
}

HostMetricEventProvider* HostMetricEventProvider::registerWith(EventSender& sender, HostMetrics* metrics,
                                                               const agent::DebugFlags* flags, apr_pool_t* pool) {
    if (metrics == nullptr) return nullptr;
    HostMetricEventProvider* provider = nullptr;
    try {
        provider = new HostMetricEventProvider(metrics, flags, pool);
    } catch (...) {
        return nullptr;
    }
    sender.addTimerRunnable(provider);
    // The caller gets a borrowed pointer and must not delete it.
    return provider;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
