// Makes and opens the master's log: "qv_<name>.log" in the directory the "qvwsagent.ini"
// settings give (logfilepath, else the agent path's grandparent's "log"), with the size limit and
// thresholds read from the same settings the sub-agents read.
//
// Threads: readSettings, then createLog and openLog, on the service's start-up thread.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace agent::config {
class ConfigNode;
}

namespace agent::wsmaster {

class LogCreator {
public:
    virtual ~LogCreator() = default;
    // A new log: origin native, no console output, lines with microseconds, process and thread id.
    virtual util::Log* createLog() = 0;
    virtual void openLog(util::Log& log) = 0;
    // source: the ini file's root (null: every setting at its default).
    virtual void readSettings(const config::ConfigNode* source, const util::String& agentPath,
                              util::String& directory) = 0;
};

class LogCreatorImpl : public LogCreator {
public:
    static constexpr uint64_t DEFAULT_SIZE = 10485760;
    static constexpr uint64_t MINIMUM_SIZE = 65536;

    // name: the file's base name after "qv_" ("qvwsagent.exe").
    explicit LogCreatorImpl(const char* name);

    util::Log* createLog() override;
    // directory + "/" + name + ".log" with the size limit, then the thresholds; without a
    // directory no file.
    void openLog(util::Log& log) override;
    void readSettings(const config::ConfigNode* source, const util::String& agentPath,
                      util::String& directory) override;

    const util::String& getName() const { return name_; }
    bool isConfigured() const { return configured_; }
    const util::String& getDirectory() const { return directory_; }
    uint64_t getSizeLimit() const { return sizeLimit_; }
    int32_t getFileLevel() const { return fileLevel_; }
    int32_t getConsoleLevel() const { return consoleLevel_; }

private:
    util::String name_;
    bool configured_ = false;
    util::String directory_;
    uint64_t sizeLimit_ = 0;
    int32_t fileLevel_ = 4;
    int32_t consoleLevel_ = 8;
};

}  // namespace agent::wsmaster
