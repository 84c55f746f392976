/*
 * Runs tools/collector/collector.py as a child process and learns what it does from files in a
 * scratch directory: its port, its record and its output. The constructor composes the command
 * line and waits for the port. The queries read the record anew at each call, keep its finished
 * lines and pick values out of them by text search, without a JSON parser. Suspending and resuming
 * work by signals to the child, and the destructor resumes a suspended child before stopping it.
 */
#include "support/base/CollectorStandIn.h"

#include <apr_time.h>
#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/TestCertificates.h"

namespace testsupport {

namespace {

// Nothing is escaped, so text must not hold a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

namespace {

CollectorStandIn::Options optionsOf(const std::string& script, CollectorStandIn::Transport transport,
                                    int maxSeconds) {
    // Options other than these three keep their defaults.
    CollectorStandIn::Options options;
    options.script = script;
    options.transport = transport;
    options.maxSeconds = maxSeconds;
    return options;
}

}  // namespace

CollectorStandIn::CollectorStandIn(const std::string& script, Transport transport, int maxSeconds)
    : CollectorStandIn(optionsOf(script, transport, maxSeconds)) {}

CollectorStandIn::CollectorStandIn(const Options& options) : directory_("qvstandin") {
    apr_pool_create(&pool_, nullptr);
    std::string command = "exec python3 " + quoted(std::string(QV_SOURCE_DIR) + "/tools/collector/collector.py") +
                          " --port " + std::to_string(options.port) + " --port-file " +
                          quoted(directory_.file("port")) + " --record " + quoted(directory_.file("record.jsonl")) +
                          " --max-seconds " + std::to_string(options.maxSeconds) + " --agent-classes " +
                          quoted(std::string(QV_BINARY_DIR) + "/agentclasses");
    if (!options.script.empty()) {
        // Passed as a file, the script may hold quotes that the command line could not carry.
        writeWholeFile(directory_.file("script.json"), options.script);
        command += " --script " + quoted(directory_.file("script.json"));
    }
    if (options.instrumenter) {
        command += " --instrumenter " + quoted(std::string(QV_BINARY_DIR) + "/instrumenter/instrumenter.jar");
    }
    if (options.countEvents) command += " --count-events";
    if (options.transport == TLS) {
        // A given certificate is used with options.key, so the two belong together. The shared
        // test certificates are asked for only when none is given.
        const bool own = !options.cert.empty();
        const TestCertificates* certificates = own ? nullptr : &TestCertificates::get();
        command += " --tls --cert " + quoted(own ? options.cert : certificates->file("good.pem")) + " --key " +
                   quoted(own ? options.key : certificates->file("good.key"));
    } else if (options.transport == TUNNEL) {
        command += " --tunnel";
    }
    command += " </dev/null >" + quoted(directory_.file("output.txt")) + " 2>&1";
    const char* arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    apr_procattr_t* attributes = nullptr;
    apr_procattr_create(&attributes, pool_);
    apr_procattr_cmdtype_set(attributes, APR_PROGRAM);
    started_ = apr_proc_create(&process_, "/bin/sh", arguments, nullptr, attributes, pool_) == APR_SUCCESS;
    // Up to 300 rounds of 50 ms give the child about 15 s to write its port; empty text means that
    // it has not done so yet.
    for (int i = 0; started_ && port_ == 0 && i < 300; ++i) {
        std::string text = readWholeFile(directory_.file("port"));
        if (!text.empty()) {
            port_ = static_cast<apr_port_t>(std::atoi(text.c_str()));
            break;
        }
        int code = 0;
        apr_exit_why_e why;
        if (apr_proc_wait(&process_, &code, &why, APR_NOWAIT) == APR_CHILD_DONE) {
            // A child that ended without a port is given up when the port was left open (0) or
            // after round 200. With a fixed port the same command is started again until then,
            // since a port that is taken now can be free a moment later.
            if (options.port == 0 || i > 200) {
                // The child is already reaped, so the destructor must not signal its pid any more.
                started_ = false;
                break;
            }
            apr_sleep(apr_time_from_msec(100));
            started_ = apr_proc_create(&process_, "/bin/sh", arguments, nullptr, attributes, pool_) == APR_SUCCESS;
        }
        apr_sleep(apr_time_from_msec(50));
    }
}

CollectorStandIn::~CollectorStandIn() {
    // A stopped process does not act on SIGTERM until it is continued: without this, stopChild
    // would wait its full 5 seconds and need SIGKILL. The pool goes last because process_ was
    // created in it.
    if (suspended_) resume();
    if (started_) stopChild(&process_);
    apr_pool_destroy(pool_);
}

namespace {

// The state letter of a /proc stat file (after the parenthesised name); 0 when unreadable.
char stateOf(const std::string& statFile) {
    std::ifstream stat(statFile);
    std::string text;
    std::getline(stat, text);
    // The name may hold parentheses itself, so the last one counts: "12 (a) b) S 1" gives S.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Every thread of the process stopped (a stop reaches each thread on its own).
bool isStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool stopped = true;
    // Without the count, a listing with no threads would pass as stopped.
    int seen = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++seen;
        // A thread whose stat file can no longer be read gives 0 and counts as not stopped, so
        // suspend() asks again.
        if (stateOf(tasks + "/" + entry->d_name + "/stat") != 'T') stopped = false;
    }
    closedir(dir);
    return stopped && seen > 0;
}

}  // namespace

bool CollectorStandIn::suspend() {
    if (!started_ || apr_proc_kill(&process_, SIGSTOP) != APR_SUCCESS) return false;
    // Set before the wait, so that the destructor resumes the process even when the stop is not
    // confirmed in time.
    suspended_ = true;
    // kill() returns before a busy machine has stopped the process: a test that goes on at once
    // could still be answered. Stopped means the kernel says so.
    for (int i = 0; i < 1000 && !isStopped(process_.pid); ++i) apr_sleep(apr_time_from_msec(5));
    // Asked once more because the loop also ends after 1000 rounds, about 5 s, with the process
    // still running.
    return isStopped(process_.pid);
}

// Returns once the signal is sent, without waiting for the threads to run again.
bool CollectorStandIn::resume() {
    if (!started_ || apr_proc_kill(&process_, SIGCONT) != APR_SUCCESS) return false;
    suspended_ = false;
    return true;
}

std::vector<std::string> CollectorStandIn::frames(const std::string& name, const std::string& event,
                                                 size_t from) const {
    std::vector<std::string> result;
    std::istringstream lines(recordFrom(from));
    // field() leaves the quotes on a string value, so the wanted texts carry them too. An empty
    // event matches every line of the frame.
    const std::string wanted = "\"" + name + "\"";
    const std::string wantedEvent = "\"" + event + "\"";
    for (std::string line; std::getline(lines, line);) {
        if (field(line, "frame") != wanted) continue;
        if (!event.empty() && field(line, "event") != wantedEvent) continue;
        result.push_back(line);
    }
    return result;
}

bool CollectorStandIn::waitForFrames(const std::string& name, size_t count, int seconds) const {
    // 20 rounds of 50 ms make a second. The look after the loop catches a frame that came during
    // the last pause, and makes a call with 0 seconds a single check.
    for (int i = 0; i < seconds * 20; ++i) {
        if (frames(name).size() >= count) return true;
        apr_sleep(apr_time_from_msec(50));
    }
    return frames(name).size() >= count;
}

// Returns the raw text of the value after the first occurrence of key, at whatever depth, or an
// empty string without one. The marker expects exactly one space after the colon. In {"a": [1, 2],
// "b": 3}, "a" gives [1, 2], because the comma inside is at depth 1, and "b" gives 3.
std::string CollectorStandIn::field(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    size_t start = line.find(marker);
    if (start == std::string::npos) return "";
    start += marker.size();
    size_t end = start;
    int depth = 0;
    bool inString = false;
    for (; end < line.size(); ++end) {
        char c = line[end];
        if (inString) {
            // Skips the escaped character too, so that \" does not end the string.
            if (c == '\\') ++end;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the object around the value and ends it.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) break;
    }
    return line.substr(start, end - start);
}

// With 1000000000 ticks per second, 1500000 and 500000 ticks give "[1.500 ms, own 0.500 ms]".
// ticksPerSecond must not be 0.
std::string CollectorStandIn::reportTiming(long long ticks, long long ownTicks, long long ticksPerSecond) {
    const auto ms = [ticksPerSecond](long long n) {
        char out[64];
        const double ms = static_cast<double>(n) * 1000.0 / static_cast<double>(ticksPerSecond);
        std::snprintf(out, sizeof(out), "%.3f ms", ms);
        return std::string(out);
    };
    return "[" + ms(ticks) + ", own " + ms(ownTicks) + "]";
}

// Takes the quotes off a raw value from field() and drops each escaping backslash, keeping the
// character after it: "a\\b" becomes a\b. A value without quotes, such as a number or a missing
// field, gives an empty string.
std::string CollectorStandIn::text(const std::string& value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "";
    std::string result;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        result += value[i];
    }
    return result;
}

namespace {

// otherwise replaces only a missing field; std::stoll throws on text that does not begin with a
// number.
long long numberOr(const std::string& value, long long otherwise) {
    return value.empty() ? otherwise : std::stoll(value);
}

}  // namespace

std::vector<CollectorStandIn::ModuleOffer> CollectorStandIn::moduleOffers() const {
    std::vector<ModuleOffer> offers;
    for (const std::string& line : frames("request")) {
        // Numbers stand unquoted in the record, so they are compared as plain text.
        if (field(line, "request") != "20") continue;
        ModuleOffer offer;
        offer.ready = static_cast<int>(numberOr(field(line, "ready"), 0));
        // The -1 tells a missing field from a recorded 0.
        offer.module = numberOr(field(line, "module"), -1);
        offer.path = text(field(line, "path"));
        offer.version = field(line, "version");
        offer.digest = text(field(line, "digest"));
        offer.status = static_cast<int>(numberOr(field(line, "status"), 0));
        offer.uploaded = numberOr(field(line, "uploaded"), -1);
        offer.uploadMd5 = text(field(line, "uploadMd5"));
        offer.uploadStatus = static_cast<int>(numberOr(field(line, "uploadStatus"), 0));
        offers.push_back(offer);
    }
    return offers;
}

std::vector<CollectorStandIn::ModuleRelease> CollectorStandIn::moduleReleases() const {
    std::vector<ModuleRelease> releases;
    for (const std::string& line : frames("request")) {
        if (field(line, "request") != "33") continue;
        releases.push_back({numberOr(field(line, "ticks"), 0), numberOr(field(line, "module"), -1),
                            static_cast<int>(numberOr(field(line, "status"), 0))});
    }
    return releases;
}

std::string CollectorStandIn::output() const { return readWholeFile(directory_.file("output.txt")); }

std::string CollectorStandIn::record() const { return recordFrom(0); }

std::string CollectorStandIn::recordFrom(size_t from) const {
    // The stand-in may be writing a line (a long one in several writes) while this reads: only
    // the lines it has finished are its record so far.
    std::ifstream in(directory_.file("record.jsonl"), std::ios::binary);
    std::string text;
    // The seek fails when the file could not be opened, which leaves the text empty like a record
    // without lines.
    if (in.seekg(static_cast<std::streamoff>(from))) {
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    const size_t end = text.rfind('\n');
    // "a\nb\nc" is cut to "a\nb\n". The result ends at a line end, so from plus its size is a
    // fitting offset for the next call.
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // As unsigned char, a byte from 0x80 up stays a positive index: 0xAB gives "ab".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// 258 gives the bytes 01 02; bits above the low 16 are dropped.
std::string bigEndian16(int value) {
    std::string bytes(2, '\0');
    bytes[0] = static_cast<char>((value >> 8) & 0xFF);
    bytes[1] = static_cast<char>(value & 0xFF);
    return bytes;
}

// The long long parameter also takes unsigned 32-bit values: 4294967295 gives FF FF FF FF. The
// shifts run 24, 16, 8, 0, highest byte first.
std::string bigEndian32(long long value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

}  // namespace testsupport
