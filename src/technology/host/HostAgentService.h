// The host agent offered to the launcher as a service: getHostAgentService (qvhostagent.h) hands out an
// AgentService record whose start, run and stop operations drive one HostAgent per cycle.
//
// Threads: start and run come from the launcher's service thread; stop from another thread (a
// console or service control handler) or, for a restart, from the controller thread. The
// service state is guarded by one mutex that is never held while an agent is initialised or
// destroyed; the running flag is an atomic that run polls every 100 milliseconds.
#pragma once

#include <cstdint>

#include <qvhostagent.h>

namespace technology::host {

class HostAgent;

class HostAgentService {
public:
    // The exit code of run that asks the launcher to start the service again.
    static constexpr int32_t EXIT_RESTART = 23;
    static constexpr int64_t POLL_MICROS = 100000;

    // Copies count option strings ("name=value") as the options of the next start, replacing
    // earlier ones; null strings are skipped.
    static void setOptions(int32_t count, const char* const* options);

    // Sets the running flag, creates the current HostAgent and initialises it in host mode with
    // the stored options. The result of the initialisation; an exception clears the running
    // flag and is passed on (the record's start logs it and gives false). A failed start leaves
    // its agent as the current one (run destroys it; a later start replaces it).
    static bool start(void* context);
    // Waits while the running flag is set, then destroys the current agent and returns 23 when
    // it asked for a restart, else 0; "HostAgent terminated, return code: %d" is logged.
    static int32_t run(void* context);
    // Clears the running flag ("Stopping HostAgent Service..." when an agent exists). True.
    static bool stop(void* context);

    // The current agent, or null. For tests; the pointer is valid only until run destroys it.
    static HostAgent* getCurrentAgent();
    static bool isRunning();
};

}  // namespace technology::host
