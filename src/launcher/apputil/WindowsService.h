// A console application that installs, removes, starts, stops and lists itself as a service and
// runs under the service dispatcher, over the platform's service layer
// (platform/ServiceControl.h, platform/EventLog.h).
//
// Threads: the actions run on the main thread. Under runAsService the service entry (and so
// run) runs on a thread of the dispatcher, and the control handler on the thread that called
// runAsService; both reach the application through ConsoleApp::getInstance. The status is
// changed and reported under one mutex, so the two threads report it in the order they change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "launcher/apputil/ConfValue.h"
#include "launcher/apputil/ConsoleApp.h"
#include "platform/NamedPipe.h"
#include "platform/ServiceControl.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace apputil {

class WindowsService : public ConsoleApp {
public:
    static constexpr int32_t EVENT_RUN_LOOP = 1001;
    static constexpr int32_t EVENT_STOPPED = 1002;
    static constexpr int32_t EVENT_MESSAGE = 1015;
    static constexpr int32_t EVENT_CATEGORY = 1;
    static constexpr uint32_t WAIT_INTERVAL_MILLIS = 500;
    static constexpr int32_t WAIT_POLLS = 21;

    WindowsService(const char* name, int argc, const char* const* argv);
    ~WindowsService() override;

    bool isConsole() override { return !serviceMode_; }

    // "<name> <short version> x<bitness>", then " (<instance>)" for a named instance.
    void setServiceName(const char* instance);
    void overrideServiceName(const char* text);
    const util::String& getServiceName() const { return serviceName_; }
    const util::String& getInstance() const { return instance_; }
    int32_t getState();
    bool isServiceMode() const { return serviceMode_; }
    void setServiceMode(bool flag) { serviceMode_ = flag; }
    void setAutomaticStart(bool flag) { automaticStart_ = flag; }
    void setVerboseEvents(bool flag) { verboseEvents_ = flag; }
    bool isRunning() const { return running_.load(); }

    // One entry of category 1 with one string, or two when text2 is given.
    void reportEvent(int32_t type, int32_t eventId, const char* text1, const char* text2 = nullptr);
    void setStatus(int32_t state, int32_t exitCode);

    bool isInstalled();
    // Null names mean this service.
    bool isInState(int32_t state, const char* serviceName);
    bool isStopped(const char* serviceName) { return isInState(platform::service::STOPPED, serviceName); }

    // Extra arguments of the service's command line: " -key" and " value" for each entry.
    bool install(const util::TypedLinkedList<ConfValue>& parameters);
    bool install();
    bool uninstall(const char* serviceName);
    bool start(int argc, const char* const* argv);
    bool stop(const char* serviceName);
    bool list();
    bool listAll();
    bool uninstallAll();
    bool setStartType(const char* serviceName, int32_t startType);
    // Adds this service to, or removes it from, the dependencies of serviceName.
    bool setDependency(const char* serviceName, bool add);
    // Hands the process to the dispatcher; false when this process was not started as the
    // service (then the usage text is asked for).
    bool runAsService();
    void reportWindowsError(int32_t code, const char* text);

    // The outer side's shutdown pipe (ShutdownPipe::create stores it); the service removes the
    // pipe when it is replaced or the service ends.
    void setShutdownPipe(platform::pipe::Handle handle, const char* pipeName);
    platform::pipe::Handle getShutdownPipe() const { return shutdownPipe_; }

    virtual bool startService(int argc, char** argv);
    // Stop pending, running flag cleared. Applications stop their work and call this.
    virtual void onStop();
    virtual void onInterrogate() {}
    virtual void onPause() {}
    virtual void onContinue() {}
    virtual void onShutdown() {}

    // Texts of the name tables.
    static const char* startTypeName(int32_t startType);
    static util::String startTypeListingName(int32_t startType);
    static const char* stateName(int32_t state);
    static const char* stateListingName(int32_t state);
    static const char* controlName(int32_t control);
    // "  <name> ......... <state>" (name padded with dots to 48 characters).
    static util::String listingLine(const util::String& name, int32_t state);

protected:
    // Polls every 500 ms, at most 21 times, while the state is pending; true when it then is
    // the target.
    bool waitForState(const util::String& service, int32_t pendingState, int32_t targetState);

private:
    // Reports the failure of an action with the system's text for code and sets the failed flag.
    // Always false.
    bool actionFailed(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // After an accepted start or stop request: waitForState, and the failed flag set when the
    // service does not reach the target.
    bool awaitRequestedState(const util::String& service, int32_t pendingState, int32_t targetState);
    static void serviceMain(int32_t argc, char** argv);
    static void controlHandler(int32_t control);
    static WindowsService* current();
    util::String nameOr(const char* serviceName) const;
    bool enumerate(std::vector<platform::service::Entry>& services);
    void printListing(const platform::service::Entry& entry);
    void reportStatusLocked();

    util::String serviceName_;
    util::String instance_;
    platform::service::StatusHandle statusHandle_ = 0;
    std::mutex statusMutex_;
    platform::service::Status status_;
    std::atomic<bool> running_{false};
    bool serviceMode_ = true;
    bool automaticStart_ = true;
    bool verboseEvents_ = false;
    platform::pipe::Handle shutdownPipe_ = platform::pipe::INVALID_HANDLE;
    util::String shutdownPipeName_;
};

}  // namespace apputil
