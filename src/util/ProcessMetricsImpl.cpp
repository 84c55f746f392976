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

}  // namespace

ProcessMetricsImpl* ProcessMetricsImpl::create(agent::BaseAgent* agent) {
    try {
        return new ProcessMetricsImpl(agent);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ProcessMetricsImpl::ProcessMetricsImpl(agent::BaseAgent* agent, const platform::ProcessSource* source)
    : ProcessMetrics(agent, true),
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
    std::vector<std::pair<int32_t, std::string>> snapshot;
    snapshot.reserve(pids.size());
    for (int32_t pid : pids) {
        platform::ProcessStat stat;
        if (source_->readStat(pid, stat) == 0) snapshot.emplace_back(pid, std::move(stat.name));
    }
    if (snapshot.empty()) {
        error = "Could not read process snapshot";
        return false;
    }
    for (const auto& entry : snapshot) {
        ProcessInfo info(entry.first, toString(entry.second));
        read(info);
        addProcess(info);
    }
    return true;
}

void ProcessMetricsImpl::read(ProcessInfo& info) {
    std::string commandLine;
    if (source_->readCommandLine(info.pid, commandLine) == 0) {
        info.commandLine = toString(commandLine);
        info.commandLine.trim();
    }
    platform::ProcessStat stat;
    if (source_->readStat(info.pid, stat) != 0) {
        Log* log = getLog();
        if (isDebugEnabled() && Log::isLoggable(log, Log::DEBUG)) {
            log->log(Log::DEBUG, "Unable to read process data for pid %d", info.pid);
        }
        return;
    }
    info.state = stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' ? ProcessState::TERMINATED
                                                                             : ProcessState::RUNNING;
}

}  // namespace util
