// Writes a dump when the process dies of a fatal signal, when the disk can take it: beside the
// agent's log file, named after it with ".dmp" appended, pruning one earlier dump of the same
// agent each time. The platform's crash handler writes the dump; this class decides whether
// one is written, and names and prunes the files.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {
class BaseAgent;
}
namespace platform {
class CrashHandler;
}

namespace arch::win32 {

class CrashDumpHandler {
public:
    // agent is not owned and may be null (install then does nothing).
    explicit CrashDumpHandler(agent::BaseAgent* agent);
    // Removes the crash handler, if installed, which restores the previous signal actions.
    virtual ~CrashDumpHandler();

    CrashDumpHandler(const CrashDumpHandler&) = delete;
    CrashDumpHandler& operator=(const CrashDumpHandler&) = delete;

    // Installs the crash handler once for the log's directory; later calls do nothing. Nothing
    // without an agent or its log. Normal context.
    void install();
    bool isInstalled() const { return handler_ != nullptr; }

    // Whether the crash with this signal gets a dump: only the first crash past the basic
    // checks, and only when the free disk space is more than twice the working set. Runs on the
    // crash handler's service thread while the crashing thread waits.
    bool filter(int32_t signal);
    // Called after the write was tried for directory/id.dmp: prunes one earlier dump of this
    // agent and renames the new one to the log file's name with ".dmp" appended. Always false
    // (the crash is never claimed as handled). Same thread as filter.
    bool dumpWritten(const char* directory, const char* id, bool succeeded);

    // True when fileName is the dump of a log file that the configured log file name gives for
    // some process: the configured name with "_<pid>", optionally "(<n>)" and ".<rotation>",
    // before its extension, followed by ".dmp". "qv_foo_123.log.dmp" is a dump of "qv_foo.log";
    // "qv_foobar_99.log.dmp" is not.
    static bool isDumpOfAgent(const util::String& fileName, const util::String& configuredFileName);

protected:
    // Seams over the agent's process memory and the file system; false when unknown.
    virtual bool readWorkingSet(int64_t& bytes);
    virtual bool readFreeDiskBytes(const util::String& directory, uint64_t& bytes);

private:
    static bool filterCallback(void* context, int signal);
    static void writtenCallback(void* context, const char* directory, const char* id, bool succeeded);
    void pruneEarlierDump(const util::String& logDirectory);

    agent::BaseAgent* agent_;
    platform::CrashHandler* handler_ = nullptr;
    bool dumpAttempted_ = false;
};

}  // namespace arch::win32
