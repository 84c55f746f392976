/*
 * Reads performance counters for one monitored process through a platform layer. Initialisation
 * finds the process's instance name by its id, then the index that tells it from other instances
 * of that name, and opens the query that the counters join. A read builds a key, opens the counter
 * or reopens it when the index has moved, and formats its value; requery refreshes the indexes and
 * takes a new sample. Entries live in a pool that removeAll clears, while their shortened names
 * and the translation cache are kept outside it.
 */
#include "agent/PerformanceCounters.h"

#include <apr_strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "platform/ProcessSource.h"
#include "util/Log.h"

namespace agent {

namespace {

using Layer = platform::PerfCounters;

// English names, which translation looks up in the layer's English name list. keepLocalizedName
// matches the first four to decide which local name to store.
constexpr const char* PROCESS_OBJECT = "Process";
constexpr const char* PROCESS_ID_COUNTER = "ID Process";
constexpr const char* CLR_MEMORY_OBJECT = ".NET CLR Memory";
constexpr const char* CLR_PROCESS_ID_COUNTER = "Process ID";
constexpr const char* CLR_OBJECT_PREFIX = ".NET CLR";
constexpr uint32_t NAME_BUFFER_SIZE = 1024;
constexpr int32_t TRUNCATED_LENGTH = 15;

const char* text(const char* value) { return value != nullptr ? value : ""; }

// The layer status of a failed read as the agent's status.
apr_status_t readStatus(uint32_t status) {
    // Statuses other than these two collapse to STATUS_FAILED; the layer's own code survives at
    // most in the warning that readCounter logs beforehand.
    switch (status) {
        case Layer::STATUS_INVALID_DATA:
            return PerformanceCounters::STATUS_INVALID_DATA;
        case Layer::STATUS_CALC_NEGATIVE_DENOMINATOR:
            return PerformanceCounters::STATUS_NEGATIVE_DENOMINATOR;
        default:
            return PerformanceCounters::STATUS_FAILED;
    }
}

}  // namespace

// A process id of 0 selects the current process and a null layer the system one. A layer passed in
// is not deleted here and must outlive this object, whose destructor still calls it.
PerformanceCounters::PerformanceCounters(util::Log* log, int32_t processId, BaseAgent* agent,
                                         platform::PerfCounters* layer)
    : log_(log),
      agent_(agent),
      layer_(layer != nullptr ? layer : &platform::PerfCounters::system()),
      processId_(processId != 0 ? processId : platform::ProcessSource::system().currentProcessId()),
      pool_(static_cast<apr_pool_t*>(nullptr), "PerformanceCounters_mPool") {
    // Apart from the counter pool, which removeAll clears.
    translationCache_ =
        new util::HashMap<util::String, util::String>(static_cast<apr_pool_t*>(nullptr), true,
                                                      "PerformanceCounters_translationCache");
}

PerformanceCounters::~PerformanceCounters() {
    // The shortened names in the entries are heap strings that the pool does not release, so they
    // are deleted here while the table can still be walked; pool_ itself is destroyed after this
    // body.
    if (query_ != 0) layer_->closeQuery(query_);
    query_ = 0;
    releaseEntries();
    delete instanceName_;
    delete localProcessObject_;
    delete localProcessIdCounter_;
    delete localClrMemoryObject_;
    delete localClrProcessIdCounter_;
    delete translationCache_;
}

const DebugFlags* PerformanceCounters::debugFlags() const {
    if (agent_ == nullptr) return nullptr;
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

bool PerformanceCounters::isDebugEnabled() const {
    const DebugFlags* flags = debugFlags();
    return flags != nullptr && flags->debugPerformanceCountersNative;
}

void PerformanceCounters::debug(const char* format, ...) const {
    // The tests come before the formatting, so a disabled debug line builds no string.
    if (!isDebugEnabled() || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    util::String line;
    line.vformat(format, args);
    va_end(args);
    log_->logText(util::Log::DEBUG, line);
}

void PerformanceCounters::warn(bool show, const char* format, ...) const {
    if (!show || !util::Log::isLoggable(log_, util::Log::WARNING)) return;
    va_list args;
    va_start(args, format);
    util::String line;
    line.vformat(format, args);
    va_end(args);
    log_->logText(util::Log::WARNING, line);
}

void PerformanceCounters::sendEvent(int32_t status, int32_t level, const char* message) const {
    communication::EventSender* sender = agent_ != nullptr ? agent_->getEventSender() : nullptr;
    // Without an agent or a sender the event is dropped, and the caller is not told.
    if (sender == nullptr) return;
    communication::event::AgentErrorArguments arguments;
    arguments.status = status;
    arguments.level = level;
    arguments.message = message;
    sender->send(arguments);
}

// The order matters: the index search needs the instance name, and both need a working layer.
// initialized_ is set last, so after a failure the next call runs through the steps again, while a
// call after success returns at once.
apr_status_t PerformanceCounters::init() {
    if (initialized_) return APR_SUCCESS;
    const uint32_t available = layer_->checkAvailable();
    if (available != 0) {
        warn(true, "Unable to load the performance counter source for Performance Counters: 0x%lx",
             static_cast<unsigned long>(available));
        return STATUS_NOT_AVAILABLE;
    }
    if (counters_ == nullptr) counters_ = apr_hash_make(pool_.getPool());
    if (counters_ == nullptr) {
        warn(true, "Unable to create memory pool for Performance Counters");
        return STATUS_NOT_AVAILABLE;
    }
    if (findInstanceName() != APR_SUCCESS) {
        // An empty name, unlike null, lets getProcessInstanceName answer without another search,
        // and makes findInstanceIndex and addCounter treat the name as unknown. A name found by an
        // earlier attempt is kept.
        if (instanceName_ == nullptr) instanceName_ = new util::String();
        const char* message =
            "Unable to get instance name for Performance Counters (this might be a permission issue of the monitored "
            "process).";
        warn(true, "%s", message);
        sendEvent(1, 1, message);
        return STATUS_NOT_AVAILABLE;
    }
    if (findInstanceIndex(IndexKind::PROCESS) != APR_SUCCESS) {
        const char* message = "Unable to get instance index for Performance Counters";
        warn(true, "%s", message);
        sendEvent(0, 2, message);
        return STATUS_NOT_AVAILABLE;
    }
    // A miss here does not fail the initialisation, since a process without .NET counters can
    // still be read through its other counters.
    findInstanceIndex(IndexKind::DOTNET);
    const uint32_t status = layer_->openQuery(query_);
    if (status != 0) {
        // The destructor closes a non-zero handle, so no value from the failed open may stay here.
        query_ = 0;
        util::String message;
        message.format("Unable to open query for Performance Counters: 0x%lx", static_cast<unsigned long>(status));
        warn(true, "%s", message.c_str());
        sendEvent(0, 2, message.c_str());
        return STATUS_NOT_AVAILABLE;
    }
    // From here on findInstanceIndex starts at the last index found instead of 0.
    initialized_ = true;
    sendEvent(1, 0, "Performance Counters init successful");
    return APR_SUCCESS;
}

void PerformanceCounters::replacePerfMonPlaceholders(const util::String& path, util::String& result,
                                                     const util::String& processInstanceName,
                                                     const util::String& runtimeVersion) {
    debug("PerformanceCounters::replacePerfMonPlaceholders processing %s ", path.c_str());
    // Working on a copy and assigning result last allows result to be the same object as path.
    // With process id 42 and instance name app, "{monitored_process}_{pid}" becomes "app_42".
    util::String expanded = path;
    auto replace = [&](const char* placeholder, const util::String& value) {
        // The test looks at the original path, not the expanded text, so a placeholder that
        // appears only inside an inserted value is left as it is.
        if (path.indexOf(util::String(placeholder)) < 0) return;
        expanded.replaceAll(util::String(placeholder), value);
        debug("PerformanceCounters::replacePerfMonPlaceholders replaced %s with %s", placeholder, value.c_str());
    };
    // An unknown version leaves {.NETVersion} standing in the text.
    if (!runtimeVersion.equals("UNKNOWN")) replace("{.NETVersion}", runtimeVersion);
    util::String pid;
    pid.format("%i", static_cast<int>(processId_));
    replace("{pid}", pid);
    replace("{monitored_process}", processInstanceName);
    result = expanded;
}

apr_status_t PerformanceCounters::getProcessInstanceName(util::String& name) {
    // A stored name, including the empty one from a failed init, is returned without a search.
    // With no name at all requery must succeed first, and it refuses until init has completed.
    if (instanceName_ == nullptr) {
        if (requery() != APR_SUCCESS) {
            warn(true, "PerformanceCounters::requery() caused an error");
            return STATUS_FAILED;
        }
        if (findInstanceName() != APR_SUCCESS) {
            warn(true, "PerformanceCounters::getInstanceName() caused an error");
            return STATUS_FAILED;
        }
    }
    name = *instanceName_;
    return APR_SUCCESS;
}

apr_status_t PerformanceCounters::requery() {
    // Refreshes the indexes before taking the sample. Counters already open stay at their old
    // index here; the next addCounter for their key sees the difference and reopens them.
    if (!initialized_) return STATUS_FAILED;
    const apr_status_t found = findInstanceIndex(IndexKind::PROCESS);
    if (found != APR_SUCCESS) {
        warn(verbose_, "Unable to get instance index for Performance Counters: 0x%lx", static_cast<unsigned long>(found));
        return STATUS_FAILED;
    }
    findInstanceIndex(IndexKind::DOTNET);
    const uint32_t status = layer_->collectQueryData(query_);
    // No data is accepted as success, because the query may not hold a counter yet.
    if (status == 0 || status == Layer::STATUS_NO_DATA) return APR_SUCCESS;
    warn(verbose_, "Unable to collect Performance Counters data: 0x%lx", static_cast<unsigned long>(status));
    return STATUS_FAILED;
}

uint32_t PerformanceCounters::makeCounterPath(const char* machine, const char* object, const char* instance,
                                              uint32_t index, const char* counter, std::string& path) {
    // Assembles the text only, with null parts as empty strings. Whether the object or instance
    // exists comes out later, in validatePath or when the counter is added.
    platform::CounterPathElements elements;
    elements.machine = text(machine);
    elements.object = text(object);
    elements.instance = text(instance);
    elements.instanceIndex = index;
    elements.counter = text(counter);
    const uint32_t status = layer_->makeCounterPath(elements, path);
    if (status != 0) {
        debug("MakeCounterPath failed for Performance Counter: 0x%lx %s", static_cast<unsigned long>(status),
              elements.object.c_str());
    }
    return status;
}

bool PerformanceCounters::lookupLocalName(const char* machine, uint32_t index, util::String& name) {
    std::vector<char> buffer(NAME_BUFFER_SIZE);
    uint32_t size = NAME_BUFFER_SIZE;
    uint32_t status = layer_->lookupPerfNameByIndex(text(machine), index, buffer.data(), size);
    if (status == Layer::STATUS_MORE_DATA || status == Layer::STATUS_INSUFFICIENT_BUFFER) {
        // Asked once more with the size the layer names; S2: never more than a path can hold.
        if (size == 0 || size > Layer::MAX_PATH_LENGTH + 1) return false;
        buffer.assign(size, '\0');
        status = layer_->lookupPerfNameByIndex(text(machine), index, buffer.data(), size);
    }
    if (status != 0) return false;
    // Ends the text inside the buffer even if the layer filled it to the last byte, since the
    // String is built up to the terminator.
    buffer.back() = '\0';
    name = util::String(buffer.data());
    return true;
}

void PerformanceCounters::keepLocalizedName(const char* english, const util::String& local) {
    // Saves the local forms of the four names used in the index search, so that probeInstanceIndex
    // can build its paths without translating. The first non-empty form is kept; later ones and
    // other names are ignored.
    if (local.isEmpty()) return;
    util::String** field = nullptr;
    if (std::strcmp(english, PROCESS_OBJECT) == 0) field = &localProcessObject_;
    if (std::strcmp(english, PROCESS_ID_COUNTER) == 0) field = &localProcessIdCounter_;
    if (std::strcmp(english, CLR_MEMORY_OBJECT) == 0) field = &localClrMemoryObject_;
    if (std::strcmp(english, CLR_PROCESS_ID_COUNTER) == 0) field = &localClrProcessIdCounter_;
    if (field != nullptr && *field == nullptr) *field = new util::String(local);
}

uint32_t PerformanceCounters::makeTranslatedCounterPath(const char* machine, const char* object,
                                                        const char* instance, uint32_t index, const char* counter,
                                                        std::string& path) {
    const DebugFlags* flags = debugFlags();
    // Either this object's setting or the agent's debug flag turns translation on; otherwise the
    // names go to the layer as given.
    const bool translate = translation_ || (flags != nullptr && flags->debugEnablePerfCounterTranslationNative);
    uint32_t status = 0;
    if (!translate) {
        status = makeCounterPath(machine, object, instance, index, counter, path);
    } else {
        const util::String englishObject(text(object));
        const util::String englishCounter(text(counter));
        util::String localObject;
        util::String localCounter;
        // Held to the end of the branch, because the entry pointers lead into the map and other
        // threads must not clear or change it between the lookup and the puts.
        util::AutoLock<util::Mutex> guard(translationCache_->getMutex());
        auto* cachedObject = translationCache_->getEntry(englishObject);
        auto* cachedCounter = translationCache_->getEntry(englishCounter);
        // Both names must be cached; when one is missing, both are searched for again.
        if (cachedObject != nullptr && cachedCounter != nullptr) {
            localObject = cachedObject->value;
            localCounter = cachedCounter->value;
        } else {
            std::vector<std::pair<uint32_t, std::string>> names;
            // Returns before the cache is touched, so a later call tries the name list again.
            if (layer_->readEnglishNames(names) != 0) return Layer::STATUS_NO_DATA;
            bool objectFound = false;
            bool counterFound = false;
            for (const auto& name : names) {
                if (objectFound && counterFound) break;
                // A failed lookup leaves the flag false, so a later index with the same English
                // name gets its turn; the first lookup that succeeds ends the search for that
                // name.
                if (!objectFound && name.second == englishObject.c_str()) {
                    objectFound = lookupLocalName(machine, name.first, localObject);
                }
                if (!counterFound && name.second == englishCounter.c_str()) {
                    counterFound = lookupLocalName(machine, name.first, localCounter);
                }
            }
            keepLocalizedName(englishObject.c_str(), localObject);
            keepLocalizedName(englishCounter.c_str(), localCounter);
            // Empty results are cached too. A pair without local forms is then not searched for
            // again until removeAll clears the cache, and the path below falls back on the names
            // given.
            translationCache_->put(englishObject, localObject);
            translationCache_->put(englishCounter, localCounter);
        }
        status = makeCounterPath(machine, localObject.isEmpty() ? object : localObject.c_str(), instance, index,
                                 localCounter.isEmpty() ? counter : localCounter.c_str(), path);
    }
    if (status != 0) return status;
    // addCounter tells a missing instance from other failures by this status, which in turn lets
    // getCounterValue try a shorter name.
    return layer_->validatePath(path);
}

apr_status_t PerformanceCounters::findInstanceName() {
    // A separate, short-lived query reads the process ids of the instances through the wildcard,
    // so the long-lived query_ gains no counter from the search.
    Layer::Handle query = 0;
    if (layer_->openQuery(query) != 0) return STATUS_NOT_FOUND;
    std::string path;
    Layer::Handle counter = 0;
    std::vector<platform::RawCounterItem> items;
    bool found = false;
    if (makeTranslatedCounterPath(nullptr, PROCESS_OBJECT, "*", 0, PROCESS_ID_COUNTER, path) == 0 &&
        layer_->addCounter(query, path, counter) == 0 && layer_->collectQueryData(query) == 0 &&
        layer_->getRawCounterArray(counter, items) == 0) {
        for (const auto& item : items) {
            // Items with a bad status are passed over, since their value cannot be relied on as a
            // process id. The old name is deleted only once a match is at hand, so a failed search
            // keeps it.
            if (item.value.status == 0 && item.value.first == processId_) {
                delete instanceName_;
                instanceName_ = new util::String(item.name.c_str());
                found = true;
                break;
            }
        }
    }
    layer_->closeQuery(query);
    if (!found) {
        debug("Did not find Performance Counter instance name for pid %d", static_cast<int>(processId_));
        return STATUS_NOT_FOUND;
    }
    debug("Found Performance Counter instance name %s for pid %d", instanceName_->c_str(), static_cast<int>(processId_));
    return APR_SUCCESS;
}

bool PerformanceCounters::probeInstanceIndex(Layer::Handle query, IndexKind kind, int32_t index) {
    const bool process = kind == IndexKind::PROCESS;
    const util::String* localObject = process ? localProcessObject_ : localClrMemoryObject_;
    const util::String* localCounter = process ? localProcessIdCounter_ : localClrProcessIdCounter_;
    // The caller must have checked that instanceName_ is set.
    const char* instance = instanceName_->c_str();
    std::string path;
    uint32_t status = 0;
    // With both local names stored, the path is built without the cache and without validatePath;
    // a missing instance then shows up when the counter is added or read.
    if (localObject != nullptr && localCounter != nullptr) {
        status = makeCounterPath(nullptr, localObject->c_str(), instance, static_cast<uint32_t>(index),
                                 localCounter->c_str(), path);
    } else {
        status = makeTranslatedCounterPath(nullptr, process ? PROCESS_OBJECT : CLR_MEMORY_OBJECT, instance,
                                           static_cast<uint32_t>(index),
                                           process ? PROCESS_ID_COUNTER : CLR_PROCESS_ID_COUNTER, path);
    }
    if (status != 0) return false;
    Layer::Handle counter = 0;
    if (layer_->addCounter(query, path, counter) != 0) return false;
    platform::RawCounter raw;
    // The counter's raw value is a process id, so equality shows that this index belongs to the
    // monitored process. The order of the tests keeps raw from being compared unless both the
    // sample and the read succeeded.
    const bool match = layer_->collectQueryData(query) == 0 && layer_->getRawCounterValue(counter, raw) == 0 &&
                       raw.first == processId_;
    // Removed before the next probe, which shares the query; otherwise each sample would also
    // gather the counters of earlier probes.
    layer_->removeCounter(counter);
    return match;
}

apr_status_t PerformanceCounters::findInstanceIndex(IndexKind kind) {
    const bool process = kind == IndexKind::PROCESS;
    int32_t& found = process ? processIndex_ : dotNetIndex_;
    int32_t& last = process ? lastProcessIndex_ : lastDotNetIndex_;
    bool hit = false;
    // Without a name there is nothing to probe, and the search ends as not found.
    if (instanceName_ != nullptr && !instanceName_->isEmpty()) {
        Layer::Handle query = 0;
        if (layer_->openQuery(query) != 0) return STATUS_NOT_FOUND;
        // After initialisation the search begins at the last hit, so a process whose index has not
        // moved is found by the first probe.
        const int32_t start = initialized_ && last >= 0 ? last : 0;
        // Probes start, then alternately one below and one above, within 0..MAX_INSTANCE_INDEX.
        auto search = [&](bool down, bool up) {
            // With start 3 and both directions the probes run 3, 2, 4, 1, 5, 0, 6 and then upward
            // only, as far as the limit allows. With down alone they run 3, 2, 1, 0, and -1 is
            // returned if none matches.
            if (probeInstanceIndex(query, kind, start)) return start;
            for (int32_t step = 1;; ++step) {
                const bool probeBelow = down && start - step >= 0;
                const bool probeAbove = up && start + step <= MAX_INSTANCE_INDEX;
                if (!probeBelow && !probeAbove) return -1;
                if (probeBelow && probeInstanceIndex(query, kind, start - step)) return start - step;
                if (probeAbove && probeInstanceIndex(query, kind, start + step)) return start + step;
            }
        };
        int32_t index = -1;
        if (start <= MAX_INSTANCE_INDEX) {
            if (initialized_ && process) {
                // Earlier processes of the name exit and later ones come after this one, so the
                // index is searched downward. Process ids wrap, though: a new process with a
                // lower id moves this one up, and keeping the old index would read another
                // process, so the indexes above are searched when none below matches.
                index = search(true, false);
                if (index < 0) index = search(false, true);
            } else {
                index = search(true, true);
            }
        }
        layer_->closeQuery(query);
        // On a miss both fields keep their earlier values, so callers must go by the returned
        // status; the next search starts from the last hit again.
        if (index >= 0) {
            found = index;
            last = index;
            hit = true;
        }
    }
    if (hit) {
        debug(process ? "Found Performance Counter instance index %d for pid %d"
                      : "Found Performance '.NET CLR' Counter instance index %d for pid %d",
              static_cast<int>(found), static_cast<int>(processId_));
        return APR_SUCCESS;
    }
    if (process) {
        debug("Did not find Performance Counter instance index for pid %d", static_cast<int>(processId_));
    } else {
        debug("Did not find '.NET CLR' Performance Counter instance index for pid %d", static_cast<int>(processId_));
    }
    return STATUS_NOT_FOUND;
}

PerformanceCounters::CounterEntry* PerformanceCounters::findEntry(const char* key) const {
    if (counters_ == nullptr) return nullptr;
    return static_cast<CounterEntry*>(apr_hash_get(counters_, key, APR_HASH_KEY_STRING));
}

PerformanceCounters::CounterEntry* PerformanceCounters::createEntry(const char* key) {
    auto* entry = static_cast<CounterEntry*>(apr_pcalloc(pool_.getPool(), sizeof(CounterEntry)));
    if (entry == nullptr) return nullptr;
    // The hash keeps the key pointer and not a copy, so the text is duplicated into the pool and
    // lives as long as the entry.
    entry->key = apr_pstrdup(pool_.getPool(), key);
    entry->truncatedInstance = nullptr;
    entry->handle = 0;
    entry->index = 0;
    apr_hash_set(counters_, entry->key, APR_HASH_KEY_STRING, entry);
    return entry;
}

apr_status_t PerformanceCounters::addCounter(const char* key, const char* machine, const char* object,
                                             const char* counter, const char* instance, bool report) {
    // Other instances use index 0; the monitored process's own name takes the index found for it.
    // With the instance name app, ".NET CLR Memory" uses dotNetIndex_ and "Process" uses
    // processIndex_, while the instance "_Total" uses 0.
    int32_t index = 0;
    if (instanceName_ != nullptr && !instanceName_->isEmpty() && instanceName_->equals(text(instance))) {
        index = std::strncmp(text(object), CLR_OBJECT_PREFIX, std::strlen(CLR_OBJECT_PREFIX)) == 0 ? dotNetIndex_
                                                                                                      : processIndex_;
    }
    // An index that was not found is refused, because a guessed one could read another process of
    // the same name.
    if (index == INDEX_UNKNOWN) return STATUS_FAILED;
    const bool show = report && verbose_;
    CounterEntry* entry = findEntry(key);
    if (entry != nullptr && entry->handle != 0) {
        // The open counter is still at the right index and is reused without touching the layer.
        if (entry->index == index) return APR_SUCCESS;
        debug("Performance Counter new index differs: %s/%s", text(object), text(counter));
        const uint32_t removed = layer_->removeCounter(entry->handle);
        if (removed != 0) {
            warn(show, "Unable to remove Performance Counter: 0x%lx %s", static_cast<unsigned long>(removed), key);
        }
        // Cleared even when the removal failed, so the old counter is not read again. If reopening
        // fails below, the entry stays with handle 0 and the next call tries once more.
        entry->handle = 0;
    } else if (entry == nullptr) {
        debug("Performance Counter logical handle does not exist yet: %s/%s", text(object), text(counter));
    } else {
        debug("Performance Counter physical handle does not exist yet: %s/%s", text(object), text(counter));
    }
    std::string path;
    const uint32_t made =
        makeTranslatedCounterPath(machine, object, instance, static_cast<uint32_t>(index), counter, path);
    if (made != 0) {
        warn(show, "Unable to make Performance Counter path: 0x%lx %s/%s/%s/%u", static_cast<unsigned long>(made),
             text(object), text(counter), text(instance), static_cast<unsigned>(index));
        // Kept apart from other failures, because getCounterValue answers it with a shortened
        // instance name.
        return made == Layer::STATUS_NO_INSTANCE ? STATUS_NO_INSTANCE : STATUS_FAILED;
    }
    Layer::Handle handle = 0;
    const uint32_t added = layer_->addCounter(query_, path, handle);
    if (added != 0) {
        warn(show, "Unable to add Performance Counter: 0x%lx %s", static_cast<unsigned long>(added), path.c_str());
        return STATUS_FAILED;
    }
    // The entry is made after the layer has accepted the counter, so a failed open adds nothing to
    // the table.
    const bool fresh = entry == nullptr;
    if (fresh) entry = createEntry(key);
    if (entry == nullptr) {
        // Without an entry nothing would hold the handle, so it is given back at once.
        layer_->removeCounter(handle);
        return STATUS_FAILED;
    }
    entry->handle = handle;
    entry->index = index;
    // Samples the whole query so that the new counter has data for the read that follows. The
    // result is not checked here; getFormattedCounterValue reports its own status.
    layer_->collectQueryData(query_);
    debug(fresh ? "Added Performance Counter:  %s" : "Added Performance Counter: %s", path.c_str());
    return APR_SUCCESS;
}

apr_status_t PerformanceCounters::readCounter(int64_t& value, const char* key, const char* machine,
                                              const char* object, const char* counter, const char* instance,
                                              uint32_t format, bool report, bool truncated) {
    const apr_status_t opened = addCounter(key, machine, object, counter, instance, report);
    if (opened != APR_SUCCESS) return opened;
    // Success of addCounter means that the entry exists with an open handle, hence no null test.
    CounterEntry* entry = findEntry(key);
    platform::FormattedCounterValue formatted;
    const uint32_t status = layer_->getFormattedCounterValue(entry->handle, format, formatted);
    if (status != 0) {
        const bool show = report && verbose_;
        if (truncated) {
            warn(show, "Unable to get Performance Counter Value: 0x%lx %s using truncated instance name %s",
                 static_cast<unsigned long>(status), key, text(instance));
        } else {
            warn(show, "Unable to get Performance Counter Value: 0x%lx %s", static_cast<unsigned long>(status), key);
        }
        return readStatus(status);
    }
    // The double format wins when several bits are set. Its bytes are copied unchanged into value,
    // so the caller must copy them back into a double: 1.0 arrives as 4607182418800017408, not as
    // 1.
    if ((format & Layer::FORMAT_DOUBLE) != 0) {
        std::memcpy(&value, &formatted.doubleValue, sizeof value);
    } else if ((format & Layer::FORMAT_LONG) != 0) {
        value = formatted.longValue;
    } else {
        value = formatted.largeValue;
    }
    debug("Got Performance Counter Value: %s", key);
    return APR_SUCCESS;
}

apr_status_t PerformanceCounters::getCounterValue(int64_t& value, const char* machine, const char* object,
                                                  const char* counter, const char* instance, uint32_t format,
                                                  bool report) {
    if (!initialized_ || counters_ == nullptr) return STATUS_FAILED;
    std::string key;
    // The key is the untranslated path at index 0, whatever index the counter is really opened at,
    // so the entry is found again after the index has moved or the instance name has been
    // shortened.
    if (makeCounterPath(machine, object, instance, 0, counter, key) != 0) return STATUS_FAILED;
    CounterEntry* entry = findEntry(key.c_str());
    // Once a short name is stored it serves this key until removeAll; the full name is not tried
    // again.
    if (entry != nullptr && entry->truncatedInstance != nullptr) {
        return readCounter(value, key.c_str(), machine, object, counter, entry->truncatedInstance->c_str(), format,
                           report, true);
    }
    apr_status_t status = readCounter(value, key.c_str(), machine, object, counter, instance, format, report, false);
    const size_t length = std::strlen(text(instance));
    if (status != STATUS_NO_INSTANCE || length < static_cast<size_t>(TRUNCATION_THRESHOLD)) return status;
    const char* dot = std::strchr(instance, '.');
    // A first dot before the threshold ends the name there; otherwise the first 15 characters are
    // kept. "orders.service.host" gives "orders" if the threshold is above 6, and the undotted
    // "abcdefghijklmnopqrst" gives "abcdefghijklmno".
    const size_t cut =
        dot != nullptr && dot - instance < TRUNCATION_THRESHOLD ? static_cast<size_t>(dot - instance) : TRUNCATED_LENGTH;
    const util::String shortName(instance, static_cast<int32_t>(cut));
    entry = findEntry(key.c_str());
    // The failed read may have left no entry, yet one is needed to carry the short name.
    if (entry == nullptr) entry = createEntry(key.c_str());
    if (entry == nullptr) return STATUS_FAILED;
    if (entry->handle != 0) {
        const uint32_t removed = layer_->removeCounter(entry->handle);
        if (removed != 0) {
            warn(report && verbose_, "Unable to remove Performance Counter: 0x%lx %s",
                 static_cast<unsigned long>(removed), key.c_str());
        }
        entry->handle = 0;
    }
    delete entry->truncatedInstance;
    // Stored before the read, so later calls begin with the short name even if this read fails.
    // The entry owns the string until releaseEntries deletes it.
    entry->truncatedInstance = new util::String(shortName);
    return readCounter(value, key.c_str(), machine, object, counter, shortName.c_str(), format, report, true);
}

apr_status_t PerformanceCounters::getObjectItems(char*& instances, const char* machine, const char* object) {
    std::vector<std::string> names;
    const uint32_t status = layer_->enumObjectItems(text(machine), text(object), names);
    if (status == Layer::STATUS_NO_OBJECT) {
        warn(verbose_, "The specified object %s does not exist.", text(object));
        return STATUS_NO_OBJECT;
    }
    if (status != 0) return STATUS_FAILED;
    // The list is a run of terminated strings closed by extra zeros. For "a" and "bc" the size is
    // 2 + 2 + 3 = 7: five bytes of names with their terminators, then two zeros left by calloc. No
    // names give just two zeros.
    size_t total = 2;
    for (const std::string& name : names) total += name.size() + 1;
    char* list = static_cast<char*>(std::calloc(total, 1));
    if (list == nullptr) return STATUS_FAILED;
    char* position = list;
    for (const std::string& name : names) {
        std::memcpy(position, name.c_str(), name.size() + 1);
        position += name.size() + 1;
    }
    // Ownership passes to the caller, who releases the block with std::free. On the failure paths
    // instances is left untouched.
    instances = list;
    return APR_SUCCESS;
}

void PerformanceCounters::releaseEntries() {
    if (counters_ == nullptr) return;
    // A null pool makes APR use the iterator inside the table itself, so two walks of it must not
    // overlap.
    for (apr_hash_index_t* i = apr_hash_first(nullptr, counters_); i != nullptr; i = apr_hash_next(i)) {
        void* value = nullptr;
        apr_hash_this(i, nullptr, nullptr, &value);
        auto* entry = static_cast<CounterEntry*>(value);
        delete entry->truncatedInstance;
        // The entry's own memory stays until the pool is cleared or destroyed, so the deleted
        // string must not remain reachable through it.
        entry->truncatedInstance = nullptr;
    }
}

apr_status_t PerformanceCounters::removeAll() {
    // Names will be translated anew, but the four stored local names, the instance name, the
    // indexes and query_ stay, so counters can be added again without another init.
    translationCache_->clear();
    if (counters_ != nullptr) {
        for (apr_hash_index_t* i = apr_hash_first(nullptr, counters_); i != nullptr; i = apr_hash_next(i)) {
            void* value = nullptr;
            apr_hash_this(i, nullptr, nullptr, &value);
            auto* entry = static_cast<CounterEntry*>(value);
            if (entry->handle != 0) {
                const uint32_t removed = layer_->removeCounter(entry->handle);
                if (removed != 0) {
                    warn(verbose_, "Unable to remove Performance Counter: 0x%lx %s",
                         static_cast<unsigned long>(removed), entry->key);
                }
                entry->handle = 0;
            }
        }
        // Must come before the pool is cleared: the entries live in it and hold the pointers to
        // these heap strings.
        releaseEntries();
    }
    counters_ = nullptr;
    // Frees the table, its keys and the entries together, while the pool itself remains for the
    // new table. If that table cannot be made, counters_ stays null and getCounterValue refuses to
    // read.
    apr_pool_clear(pool_.getPool());
    counters_ = apr_hash_make(pool_.getPool());
    if (counters_ == nullptr) {
        warn(verbose_, "Unable to create memory pool for Performance Counters");
        return STATUS_NOT_AVAILABLE;
    }
    return APR_SUCCESS;
}

}  // namespace agent
