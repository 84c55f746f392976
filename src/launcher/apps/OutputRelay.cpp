/*
 * Passes the child's output on line by line, with one reader thread per stream, to the console or
 * the launcher's log. Each reader collects bytes in read, cuts them into lines and gives them to
 * handleLine, which routes them by the shared waiting_ flag until the start marker appears. The
 * relay has to be built before the child is created, since the constructor requests the pipes, and
 * started afterwards, when the pipes exist. readPipes is separate: it gathers both streams as
 * plain text in the calling thread.
 */
#include "launcher/apps/OutputRelay.h"

#include <apr_portable.h>

#include <cstdio>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apputil/ConsoleApp.h"
#include "platform/LauncherSystem.h"
#include "util/Log.h"

namespace apps {

using util::Log;

OutputRelay::OutputRelay(LauncherApp* app, util::AprProcess* child, bool readOutput, bool readError)
    : app_(app), child_(child), readOutput_(readOutput), readError_(readError) {
    child_->setOutputPipes(readOutput, readError);
}

OutputRelay::~OutputRelay() { stop(); }

void OutputRelay::start(const char* marker) {
    // Earlier readers are joined before marker_ changes, because they read it without a lock.
    stop();
    stopping_.store(false);
    waiting_.store(true);
    // Without a marker waiting_ stays true for the whole run, so dated lines go to the console and
    // the others to the log.
    marker_ = marker != nullptr ? marker : "";
    for (int stream = 0; stream < 2; ++stream) {
        apr_file_t* file = stream == 0 ? child_->getOutput() : child_->getError();
        if (file == nullptr || (stream == 0 ? !readOutput_ : !readError_)) continue;
        apr_os_file_t fd = -1;
        if (apr_os_file_get(&fd, file) != APR_SUCCESS || fd < 0) continue;
        int32_t level = stream == 0 ? Log::INFO : Log::SEVERE;
        readers_.push_back(std::make_unique<FunctionThread>([this, fd, level] { read(fd, level); }));
        readers_.back()->start();
    }
}

void OutputRelay::stop() {
    // Set before the join, otherwise readers of a quiet but open pipe would never end. They look
    // at it only when a wait finds no data, so output already in the pipe is still relayed.
    stopping_.store(true);
    readers_.clear();  // joins
}

void OutputRelay::read(int fd, int32_t level) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        int ready = platform::launcher::waitReadable(fd, 100);
        if (ready == 0) {
            if (stopping_.load()) break;
            continue;
        }
        int64_t n = ready < 0 ? -1 : platform::launcher::readSome(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            // After "ab\ncd" the line "ab" is handled and "cd" stays in pending for the next read.
            // A longer run without a line break is cut into pieces of MAX_LINE characters, and the
            // character at the cut begins the next piece.
            if (pending[i] == '\n' || i - start >= MAX_LINE) {
                handleLine(pending.substr(start, i - start), level);
                start = pending[i] == '\n' ? i + 1 : i;
            }
        }
        pending.erase(0, start);
    }
    // Output that ends without a line break would otherwise be lost.
    if (!pending.empty()) handleLine(pending, level);
}

// Accepts "2024-05-01 text": dashes at index 4 and 7, digits elsewhere up to index 9, then a
// space. Only the shape is tested, so "9999-99-99 " passes too.
bool OutputRelay::isDatedLine(const std::string& line) {
    if (line.size() < 11) return false;
    for (size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? line[i] != '-' : (line[i] < '0' || line[i] > '9')) return false;
    }
    return line[10] == ' ';
}

void OutputRelay::handleLine(const std::string& line, int32_t level) {
    if (waiting_.load()) {
        if (!marker_.empty() && line.find(marker_) != std::string::npos) {
            // Both readers share the flag, so a marker on either stream opens the console for
            // both.
            waiting_.store(false);
            Log::logAt(apputil::ConsoleApp::getLog(), Log::INFO, "JVM started successfully");
            toConsole(line, level);
        } else if (isDatedLine(line)) {
            toConsole(line, level);
        } else {
            toLog(line, level);
        }
        return;
    }
    toConsole(line, level);
}

void OutputRelay::toConsole(const std::string& line, int32_t level) {
    if (app_ != nullptr && app_->isServiceMode()) return;
    std::FILE* stream = level >= Log::SEVERE ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Flushed per line, since stdout is usually fully buffered when it is not a terminal and the
    // text would appear late.
    std::fflush(stream);
}

void OutputRelay::toLog(std::string line, int32_t level) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == 21)) line.pop_back();
    Log* log = apputil::ConsoleApp::getLog();
    if (Log::isLoggable(log, level)) log->logText(level, util::String(line.c_str()));
}

// Serves both pipes in turn, so that a child blocked on one full pipe cannot stall the reading of
// the other. A null file keeps descriptor -1 and counts as closed.
void readPipes(apr_file_t* output, apr_file_t* error, std::string& out, std::string& err) {
    apr_os_file_t fds[2] = {-1, -1};
    if (output != nullptr) apr_os_file_get(&fds[0], output);
    if (error != nullptr) apr_os_file_get(&fds[1], error);
    std::string* texts[2] = {&out, &err};
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    char buffer[4096];
    int idle = 0;
    while ((open[0] || open[1]) && idle < 300) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            // With both pipes open each gets a wait of 50, with one open it gets 100, so an idle
            // round waits the same total either way.
            int ready = platform::launcher::waitReadable(fds[i], open[1 - i] ? 50 : 100);
            if (ready == 0) continue;
            int64_t n = ready < 0 ? -1 : platform::launcher::readSome(fds[i], buffer, sizeof(buffer));
            if (n <= 0) {
                open[i] = false;
            } else {
                texts[i]->append(buffer, static_cast<size_t>(n));
            }
            any = true;
        }
        // Data or a closing pipe resets the count; 300 idle rounds in a row end the loop with the
        // text gathered so far.
        idle = any ? 0 : idle + 1;
    }
}

}  // namespace apps
