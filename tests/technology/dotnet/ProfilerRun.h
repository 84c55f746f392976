// One profiler as a monitored process makes it, for the profiler's tests: the environment the
// process gives it, a log file of the test's, and its release (which shuts it down).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/dotnet/ClrDriver.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/Profiler.h"
#include "util/Log.h"

namespace testsupport {

// The environment a monitored process gives the profiler, and one profiler under it whose log
// goes to a file of the test's. Releasing the last reference deletes it, which shuts it down.
class ProfilerRun {
public:
    struct Options {
        bool active = true;
        bool keepDllInMemory = true;
        std::string server;  // host:port; empty: a port nobody listens on
        int waitSeconds = 0;
        int socketTimeoutSeconds = 3;
        std::string debugFlags;
        std::string excludedAssemblies;
    };

    explicit ProfilerRun(const Options& options)
        : server_(options.server.empty() ? "127.0.0.1:" + std::to_string(findFreeLoopbackPort())
                                         : options.server),
          wait_(std::to_string(options.waitSeconds)),
          socketTimeout_(std::to_string(options.socketTimeoutSeconds)),
          variables_() {
        set("QV_STORAGE", scratch_.path().c_str());
        set("QV_AGENTNAME", "profilertest");
        set("QV_AGENTACTIVE", options.active ? "true" : "false");
        set("QV_KEEPDLLINMEMORY", options.keepDllInMemory ? "true" : "false");
        set("QV_SERVER", server_.c_str());
        set("QV_WAIT", wait_.c_str());
        set("QV_SOCKTIMEOUT", socketTimeout_.c_str());
        set("QV_SUPPRESSCRASHDUMP", "true");
        set("QV_DEBUGFLAGS", options.debugFlags.empty() ? nullptr : options.debugFlags.c_str());
        set("QV_REGISTRY_DIR", nullptr);
        set("QV_EXCLUDEDASSEMBLIES", options.excludedAssemblies.empty() ? nullptr : options.excludedAssemblies.c_str());
        profiler_ = new technology::dotnet::Profiler(ClrDriver::profilerClassId());
        profiler_->AddRef();
        // An active agent has opened its own file already; an inactive one writes to the test's.
        util::Log& log = *profiler_->getLog();
        if (log.hasFileName()) {
            log.setConsoleLevel(util::Log::NONE);
            log.setFileLevel(util::Log::FINEST);
        } else {
            LogCapture::writeEverythingTo(log, scratch_.file("profiler.log"));
        }
    }

    ~ProfilerRun() { release(); }

    void release() {
        if (profiler_ != nullptr) {
            logPath_ = profiler_->getLog()->getFileName().c_str();
            profiler_->Release();
        }
        profiler_ = nullptr;
    }

    technology::dotnet::Profiler& profiler() { return *profiler_; }
    std::string log() {
        if (profiler_ != nullptr) {
            profiler_->getLog()->flush();
            logPath_ = profiler_->getLog()->getFileName().c_str();
        }
        return readWholeFile(logPath_);
    }
    bool logHas(const std::string& fragment) { return log().find(fragment) != std::string::npos; }

private:
    void set(const char* name, const char* value) { variables_.push_back(std::make_unique<ScopedVariable>(name, value)); }

    ScratchDirectory scratch_{"qvprofiler"};
    std::string server_;
    std::string wait_;
    std::string socketTimeout_;
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
    technology::dotnet::Profiler* profiler_ = nullptr;
    std::string logPath_;
};

}  // namespace testsupport
