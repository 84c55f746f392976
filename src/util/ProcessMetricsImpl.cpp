#include "util/ProcessMetricsImpl.h"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessSource.h"
#include "util/Log.h"

namespace util {

namespace {

String toString(const std::string& text) {
    return String(text.data(), static_cast<int32_t>(text.size()));
}

int32_t stateOf(char statState) {
    return statState == 'Z' || statState == 'X' || statState == 'x' ? ProcessState::TERMINATED
                                                                    : ProcessState::RUNNING;
}

// A process of the snapshot: id, name and the state its stat gave then.
struct SnapshotEntry {
    int32_t pid;
    std::string name;
    char state;
};

}  // namespace

ProcessMetricsImpl* ProcessMetricsImpl::create(std::unique_ptr<MetricsOwner> owner) {
    try {
        return new ProcessMetricsImpl(std::move(owner));
    } catch (const std::exception&) {
        return nullptr;
    }
}

ProcessMetricsImpl::ProcessMetricsImpl(std::unique_ptr<MetricsOwner> owner, const platform::ProcessSource* source)
    : ProcessMetrics(std::move(owner), true),
      source_(source != nullptr ? source : &platform::ProcessSource::system()) {}

ProcessMetricsImpl::~ProcessMetricsImpl() = default;

bool ProcessMetricsImpl::collect(String& error) {
    error.clear();
    std::vector<int32_t> pids;
    if (source_->listProcessIds(pids) != 0) {
        error = "Could not open process snapshot";
        return false;
    }
    // The snapshot: every process that still has a name once the list is taken.
    std::vector<SnapshotEntry> snapshot;
    snapshot.reserve(pids.size());
    for (int32_t pid : pids) {
        platform::ProcessStat stat;
        if (source_->readStat(pid, stat) == 0) snapshot.push_back({pid, std::move(stat.name), stat.state});
    }
    if (snapshot.empty()) {
        error = "Could not read process snapshot";
        return false;
    }
    for (const SnapshotEntry& entry : snapshot) {
        ProcessInfo info(entry.pid, toString(entry.name));
        read(info, entry.state);
        addProcess(info);
    }
    return true;
}

void ProcessMetricsImpl::read(ProcessInfo& info, char snapshotState) {
    std::string commandLine;
    const int status = source_->readCommandLine(info.pid, commandLine);
    if (status == 0) {
        info.commandLine = toString(commandLine);
        info.commandLine.trim();
    }
    // The process was there when its command line was read (one without arguments reads as
    // malformed): the snapshot's state holds. Otherwise it may have ended since; stat tells.
    if (status == 0 || status == platform::READ_MALFORMED) {
        info.state = stateOf(snapshotState);
        return;
    }
    platform::ProcessStat stat;
    if (source_->readStat(info.pid, stat) != 0) {
        Log* log = getLog();
        if (isDebugEnabled() && Log::isLoggable(log, Log::DEBUG)) {
            log->log(Log::DEBUG, "Unable to read process data for pid %d", info.pid);
        }
        return;
    }
    info.state = stateOf(stat.state);
}

}  // namespace util
