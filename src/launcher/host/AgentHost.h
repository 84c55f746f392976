// The launcher host: one program installed under several names runs the agent service its file
// name chooses (qvhostagent, qvwsagent, qvzagent), as a console program or as a service, and
// starts it again with a new record whenever its run asks for a restart (exit code 23), at most
// three times in ten minutes (platform::service::RestartLimit). Each record learns through
// QV_RESTARTS_LEFT_VARIABLE how many restarts are left, so that the one started by the last
// granted restart refuses the next request and keeps running; a run that asks for a restart all
// the same ends the program.
//
// Threads: agentMain, selectAgentService and, in console mode, run on the main thread; in
// service mode run runs on the dispatcher's service thread. onStop comes on the service control
// thread and console events on the console control thread. The current record is read and
// replaced only under "serviceMutex", so a stop never uses a record that the run loop has
// released; stopRequested is atomic and never cleared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <qvhostagent.h>

#include "launcher/apputil/WindowsService.h"
#include "util/String.h"

namespace launcher::host {

using GetService = AgentService* (*)(int32_t argc, char** argv);
using ReleaseService = void (*)(AgentService* service);

// One service the launcher can run: chosen by baseName, the file name of the program.
struct ServiceEntry {
    const char* baseName;
    const char* applicationName;
    GetService get;  // null when this program does not carry the service
    ReleaseService release;
};

class AgentHost : public apputil::WindowsService {
public:
    static constexpr int32_t EXIT_RESTART = 23;
    static constexpr int64_t CONSOLE_STOP_WAIT_MILLIS = 10000;
    static constexpr int32_t PROGRAM_PATH_LIMIT = 8191;
    static constexpr int32_t ERROR_TEXT_LIMIT = 1024;
    static const char* const OPTIONS_TEXT;

    // The services of this program: the bootstrap's entries that are linked into it.
    static std::vector<ServiceEntry> programServices();

    explicit AgentHost(std::vector<ServiceEntry> services = programServices());
    ~AgentHost() override;

    // The base name of a program path: its last component, lower-cased, cut before its last '.'
    // unless that is its first character.
    static util::String baseNameOf(const util::String& programPath);

    // Chooses the service by the running program's name, handles the service options and asks
    // the service for a record. True when there is one to run. The first call keeps copies of
    // the arguments for the restarts.
    bool selectAgentService(int argc, char** argv);
    // Removes -service, -instance and their values from argv (argc is updated) and performs a
    // service action. True when the command line was handled (help or an action) and no agent
    // is to run.
    bool parseServiceOptions(int& argc, char** argv);

    // The restart loop: 0; 1 after a failed start or a restart past the limit; the code of a run
    // that ended with another non-zero code than 23. The failed flag is set to a non-zero one.
    int run() override;
    void onStop() override;
    // Ctrl+C, Ctrl+Break and close stop the service; the answer waits for the run loop to end,
    // at most CONSOLE_STOP_WAIT_MILLIS. Other events are not handled (false).
    bool handleConsoleEvent(int32_t event);

    // Lets waiting console events answer: the program ends without (more) runs.
    void markRunEnded();

    bool hasService();
    bool isStopRequested() const { return stopRequested_.load(); }
    // Test seam: the clock of the restart limit, in microseconds.
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

    static AgentHost* current();

private:
    // Tells the next record how many restarts are left.
    void publishRestartsLeft(int32_t left);
    // Sets the stop flag and stops the current record, or reports that there is none.
    void requestStop();
    void releaseCurrent();

    std::vector<ServiceEntry> services_;
    std::mutex serviceMutex_;
    AgentService* service_ = nullptr;
    ReleaseService releaseService_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::vector<std::string> arguments_;
    bool argumentsKept_ = false;
    std::function<int64_t()> clock_;
    std::mutex endMutex_;
    std::condition_variable endCondition_;
    bool runEnded_ = false;
};

}  // namespace launcher::host

