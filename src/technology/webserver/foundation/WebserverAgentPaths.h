// Where a web-server agent finds itself: its agent directory, and the sibling "conf" directory
// that holds "qvwsagent.ini" and the shared-memory file. The agent directory comes from the
// bootstrap (the process-wide bootstrap agent path) or else from the loaded module's own file.
//
// Threads: the bootstrap agent path is set once by the bootstrap's hand-over and read under a
// mutex; a paths object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>

#include "util/String.h"

namespace technology::ws {

// Characters the bootstrap agent path keeps (a terminator follows).
constexpr uint32_t BOOTSTRAP_AGENT_PATH_LENGTH = 8191;

// Stores at most BOOTSTRAP_AGENT_PATH_LENGTH characters of path (null: empty).
void setBootstrapAgentPathText(const char* path);
util::String getBootstrapAgentPath();

class WebserverAgentPathsImplException : public std::exception {
public:
    const char* what() const noexcept override {
        return "Unable to establish agent location in the file system, bailing out";
    }
};

class WebserverAgentPaths {
public:
    virtual ~WebserverAgentPaths() = default;
    virtual void setAgentPath(const util::String& path) = 0;
    virtual bool hasAgentPath() const = 0;
    // Throws WebserverAgentPathsImplException while the agent path is empty.
    virtual util::String getAgentPath() const = 0;
    // The agent path up to and including its last "/", then "conf". Throws as getAgentPath.
    virtual util::String getConfigDirectory() const = 0;
    virtual util::String getAgentFile(const util::String& name) const = 0;
    virtual util::String getConfigFile(const util::String& name) const = 0;
};

class WebserverAgentPathsImpl : public WebserverAgentPaths {
public:
    // The bootstrap agent path.
    WebserverAgentPathsImpl();
    // The bootstrap agent path, or when that is empty the directory of modulePath made absolute
    // (empty when that fails).
    explicit WebserverAgentPathsImpl(const util::String& modulePath);

    void setAgentPath(const util::String& path) override { agentPath_ = path; }
    bool hasAgentPath() const override { return agentPath_.length() > 0; }
    util::String getAgentPath() const override;
    util::String getConfigDirectory() const override;
    util::String getAgentFile(const util::String& name) const override;
    util::String getConfigFile(const util::String& name) const override;

private:
    util::String agentPath_;
};

}  // namespace technology::ws
