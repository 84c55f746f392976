// The dump answers of JvmpiDriver: level-0 dumps, object dumps, object allocs, monitor dumps,
// thread names, and the suspension results. Every record is copied into a buffer of exactly its
// size for its delivery, so that a read past it is caught by the sanitizer.
#include <cstring>

#include "support/java/JvmpiDriver.h"

namespace testsupport {

namespace jvmpi = platform::host::jvmpi;

namespace {

// Turns a test's number into the pointer-typed id without it ever pointing at anything; it must
// not be dereferenced.
jvmpi::ObjectId toObjectId(uint64_t id) { return reinterpret_cast<jvmpi::ObjectId>(static_cast<uintptr_t>(id)); }

// The returned pointer belongs to keep. Growing keep moves only the unique_ptrs, so earlier
// pointers stay valid. Empty input gets a one-byte buffer, which makes the result non-null.
char* copyOf(const std::string& bytes, std::vector<std::unique_ptr<char[]>>& keep) {
    keep.emplace_back(new char[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(keep.back().get(), bytes.data(), bytes.size());
    return keep.back().get();
}

}  // namespace

void JvmpiDriver::setLevel0Dump(const std::vector<std::pair<uint8_t, uint64_t>>& records) {
    std::string bytes;
    for (const auto& record : records) {
        bytes.push_back(static_cast<char>(record.first));
        char id[8];
        // Each record is the type byte followed by the id's 8 bytes in the host's byte order,
        // without padding: two records make 18 bytes, the second starting at offset 9.
        std::memcpy(id, &record.second, 8);
        bytes.append(id, 8);
    }
    setLevel0DumpBytes(std::move(bytes));
}

void JvmpiDriver::setLevel0DumpBytes(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier dump. An empty string still counts as a dump and is delivered with
    // begin equal to end; only a dump that was never set makes the request fail.
    level0Dump_ = std::make_unique<std::string>(std::move(bytes));
}

void JvmpiDriver::setObjectDump(uint64_t id, std::string record) {
    std::lock_guard<std::mutex> lock(mutex_);
    objectDumps_[id] = std::move(record);
}

void JvmpiDriver::setObjectAlloc(uint64_t id, jvmpi::ObjectId classId, jint size) {
    std::lock_guard<std::mutex> lock(mutex_);
    objectAllocs_[id] = {classId, size};
}

void JvmpiDriver::setMonitorDump(std::string bytes, std::vector<JNIEnv*> threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps only the envs. Their frames and states are looked up when the request comes, so
    // setCallTrace and setThreadStatus may follow this call.
    monitorDump_ = std::make_unique<std::pair<std::string, std::vector<JNIEnv*>>>(std::move(bytes), std::move(threads));
}

void JvmpiDriver::setThreadNames(JNIEnv* env, const std::string& name, const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    threadNames_[env] = {name, group};
}

void JvmpiDriver::setSuspendResult(JNIEnv* env, jint code) {
    std::lock_guard<std::mutex> lock(mutex_);
    suspendResults_[env] = code;
}

// Independent of the results for single threads: with an error code here, suspendThreadList still
// fills results and marks threads.
void JvmpiDriver::setSuspendListResult(jint code) {
    std::lock_guard<std::mutex> lock(mutex_);
    suspendListResult_ = code;
}

void JvmpiDriver::setResumeResult(JNIEnv* env, jint code) {
    std::lock_guard<std::mutex> lock(mutex_);
    resumeResults_[env] = code;
}

// Reports the driver's bookkeeping only; no real thread is stopped by SuspendThreadList.
bool JvmpiDriver::isSuspended(JNIEnv* env) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suspended_.count(env) != 0;
}

int JvmpiDriver::callTraceCount(JNIEnv* env) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = callTraceCounts_.find(env);
    return found != callTraceCounts_.end() ? found->second : 0;
}

jint JvmpiDriver::suspendThreadList(jint count, JNIEnv** envs, jint* results) {
    JvmpiDriver* driver = current();
    driver->record("SuspendThreadList " + std::to_string(count));
    std::lock_guard<std::mutex> lock(driver->mutex_);
    for (jint i = 0; i < count; ++i) {
        auto scripted = driver->suspendResults_.find(envs[i]);
        results[i] = scripted != driver->suspendResults_.end() ? scripted->second : 0;
        // Only a result of 0 marks the thread. For two envs with code 1 scripted for the second,
        // results becomes {0, 1} and just the first is added.
        if (results[i] == 0) driver->suspended_.insert(envs[i]);
    }
    return driver->suspendListResult_;
}

jint JvmpiDriver::resumeThreadList(jint count, JNIEnv** envs, jint* results) {
    JvmpiDriver* driver = current();
    driver->record("ResumeThreadList " + std::to_string(count));
    std::lock_guard<std::mutex> lock(driver->mutex_);
    for (jint i = 0; i < count; ++i) {
        auto scripted = driver->resumeResults_.find(envs[i]);
        results[i] = scripted != driver->resumeResults_.end() ? scripted->second : 0;
        // The mark is removed whatever the scripted result, so a nonzero resume code does not keep
        // isSuspended true.
        driver->suspended_.erase(envs[i]);
    }
    return jvmpi::SUCCESS;
}

// Has no result to return, so codes from setResumeResult play no part here.
void JvmpiDriver::resumeThread(JNIEnv* env) {
    JvmpiDriver* driver = current();
    driver->record("ResumeThread");
    std::lock_guard<std::mutex> lock(driver->mutex_);
    driver->suspended_.erase(env);
}

// Runs wholly under mutex_ and copies what the reply needs into delivery, so request can deliver
// it unlocked. result starts as FAILURE: an early return true refuses the request, while a break
// reaches the SUCCESS at the end.
bool JvmpiDriver::answerDump(jint eventType, void* arg, jvmpi::Event& reply, Delivery& delivery, jint& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result = jvmpi::FAILURE;
    switch (eventType) {
        case jvmpi::EVENT_HEAP_DUMP: {
            const auto* argument = static_cast<const jvmpi::HeapDumpArgument*>(arg);
            if (level0Dump_ == nullptr || argument == nullptr || argument->heapDumpLevel != jvmpi::HEAP_DUMP_LEVEL_0) {
                return true;
            }
            char* begin = copyOf(*level0Dump_, delivery.buffers);
            // The end pointer is one past the last byte: an 18-byte dump ends at begin + 18.
            reply.u.heapDump = {argument->heapDumpLevel, begin, begin + level0Dump_->size(), 0, nullptr};
            break;
        }
        case jvmpi::EVENT_OBJECT_DUMP: {
            // For this request arg is itself the object's number, not a pointer to an argument.
            auto found = objectDumps_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)));
            if (found == objectDumps_.end()) return true;
            reply.u.objectDump = {static_cast<jint>(found->second.size()), copyOf(found->second, delivery.buffers)};
            break;
        }
        case jvmpi::EVENT_OBJECT_ALLOC: {
            const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
            auto found = objectAllocs_.find(id);
            if (found == objectAllocs_.end()) return true;
            // The stored pair is class id, then size; the requested id goes back as the object.
            reply.u.objectAlloc = {0, found->second.first, 0, found->second.second, toObjectId(id)};
            break;
        }
        case jvmpi::EVENT_MONITOR_DUMP: {
            if (monitorDump_ == nullptr) return true;
            const std::string& bytes = monitorDump_->first;
            for (JNIEnv* env : monitorDump_->second) {
                auto frames = callTraces_.find(env);
                // A thread without scripted frames still gets an entry, so that index i means the
                // same thread in frames, states and traces. These reads do not add to
                // callTraceCount.
                delivery.frames.push_back(frames != callTraces_.end() ? frames->second
                                                                      : std::vector<jvmpi::CallFrame>{});
                auto status = threadStatus_.find(env);
                delivery.states.push_back(status != threadStatus_.end() ? status->second : jvmpi::THREAD_RUNNABLE);
            }
            // A second pass, because each trace points into delivery.frames: the pointers are
            // taken only once that vector has stopped growing.
            for (size_t i = 0; i < monitorDump_->second.size(); ++i) {
                delivery.traces.push_back(
                    {monitorDump_->second[i], static_cast<jint>(delivery.frames[i].size()), delivery.frames[i].data()});
            }
            char* begin = copyOf(bytes, delivery.buffers);
            reply.u.monitorDump = {begin, begin + bytes.size(), static_cast<jint>(delivery.traces.size()),
                                   delivery.traces.data(), delivery.states.data()};
            break;
        }
        case jvmpi::EVENT_THREAD_START: {
            // threadObjects_ maps env to object, so finding the env for an object takes a scan.
            // The first match decides: if it has no names, the request fails without looking
            // further.
            for (const auto& entry : threadObjects_) {
                if (entry.second != static_cast<jvmpi::ObjectId>(arg)) continue;
                auto names = threadNames_.find(entry.first);
                if (names == threadNames_.end()) return true;
                delivery.threadName = names->second.first;
                delivery.groupName = names->second.second;
                // The names are copied into delivery first, so these writable pointers last
                // through the event. An empty name is an empty string, not null, while the parent
                // name is null.
                reply.u.threadStart = {&delivery.threadName[0], &delivery.groupName[0], nullptr, entry.second,
                                       entry.first};
                result = jvmpi::SUCCESS;
                return true;
            }
            return true;
        }
        default:
            // result is still FAILURE here, and request returns that to the agent.
            return false;
    }
    result = jvmpi::SUCCESS;
    return true;
}

}  // namespace testsupport
