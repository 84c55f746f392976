// Process metrics of this platform: the process list, names and states from procfs.
//
// A collection first takes a snapshot (every process id with its name), then reads each
// process's command line and state. A process that cannot be read then (it ended meanwhile, or
// its files are not readable) keeps an empty command line and the state Unknown and is still
// matched by its name. A process that has ended but not yet been reaped (a zombie) is Terminated;
// every other process is Running.
#pragma once

#include "util/ProcessMetrics.h"

namespace platform {
class ProcessSource;
}

namespace util {

class ProcessMetricsImpl : public ProcessMetrics {
public:
    // A new instance over the running system, available; null when the allocation fails.
    static ProcessMetricsImpl* create(std::unique_ptr<MetricsOwner> owner);

    // source is not owned (null: the running system). Throws as ProcessMetrics does.
    explicit ProcessMetricsImpl(std::unique_ptr<MetricsOwner> owner,
                                const platform::ProcessSource* source = nullptr);
    ~ProcessMetricsImpl() override;

    // "Could not open process snapshot" when the process directory cannot be listed, "Could
    // not read process snapshot" when it lists no process.
    bool collect(String& error) override;

private:
    // Fills commandLine and state of info when it can; snapshotState is the stat state of the
    // snapshot.
    void read(ProcessInfo& info, char snapshotState);

    const platform::ProcessSource* source_;  // not owned
};

}  // namespace util
