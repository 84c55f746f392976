// The child's standard output and error, read line by line on one thread each: while the child
// has not yet shown that it started, lines that look like the child's own dated log lines go to
// the console and all others to the launcher's log; afterwards every line goes to the console
// (dropped in service mode).
//
// Threads: the readers call handleLine; the waiting flag is atomic. stop() joins the readers:
// they drain what the pipes hold and end at the end of the streams, or after a quiet 100 ms once
// stopped (a grandchild may keep the pipes open).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/apps/LauncherThreads.h"
#include "util/AprProcess.h"
#include "util/String.h"

namespace apps {

class LauncherApp;

// Both streams of a short-lived child read to their ends, together so that neither pipe fills
// (at most 30 s without data). Either may be null.
void readPipes(apr_file_t* output, apr_file_t* error, std::string& out, std::string& err);

class OutputRelay {
public:
    static constexpr size_t MAX_LINE = 16383;

    // Asks the child process object for pipes of the streams to read. app may be null (lines go
    // to the process log and the console).
    OutputRelay(LauncherApp* app, util::AprProcess* child, bool readOutput, bool readError);
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // After the child started: joins earlier readers, starts waiting, one reader per stream.
    void start(const char* marker);
    void endWaiting() { waiting_.store(false); }
    bool isWaiting() const { return waiting_.load(); }
    void stop();

    // One line of the child (without its line feed) at info (standard output) or severe.
    void handleLine(const std::string& line, int32_t level);
    // Ten characters "dddd-dd-dd" and a blank.
    static bool isDatedLine(const std::string& line);

private:
    void read(int fd, int32_t level);
    void toConsole(const std::string& line, int32_t level);
    void toLog(std::string line, int32_t level);

    LauncherApp* app_;
    util::AprProcess* child_;
    bool readOutput_;
    bool readError_;
    std::atomic<bool> waiting_{true};
    std::atomic<bool> stopping_{false};
    std::string marker_;
    std::vector<std::unique_ptr<FunctionThread>> readers_;
};

}  // namespace apps
