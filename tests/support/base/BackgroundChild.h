// Peers that serve while a test talks to them: a child program run on a thread of its own until
// its release file exists, and curl's answer read back as head and body.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"

namespace testsupport {

class BackgroundChild {
public:
    // The child is killed after timeoutSeconds if its release file never made it end.
    BackgroundChild(std::vector<std::string> command, std::string release, int timeoutSeconds = 120)
        : release_(std::move(release)) {
        thread_ = std::thread(
            [this, command, timeoutSeconds] { result_ = runChild(command, {}, std::string(), timeoutSeconds); });
    }
    ~BackgroundChild() { finish(); }
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    // Writes the release file and waits for the child's end.
    const ChildResult& finish() {
        if (thread_.joinable()) {
            writeWholeFile(release_, "");
            thread_.join();
        }
        return result_;
    }

private:
    std::string release_;
    std::thread thread_;
    ChildResult result_;
};

struct HttpAnswer {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    int curlStatus = -1;
};

// curl -s -S -i with options against http://127.0.0.1:<port><target>, at most 30 s.
inline HttpAnswer curlAnswer(const std::string& port, const std::string& target,
                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> command = {"/usr/bin/env", "curl", "-s", "-S", "-i", "--max-time", "30"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("http://127.0.0.1:" + port + target);
    const ChildResult result = runChild(command, {});
    HttpAnswer answer;
    answer.curlStatus = result.exitStatus;
    const size_t end = result.output.find("\r\n\r\n");
    answer.head = result.output.substr(0, end);
    if (end != std::string::npos) answer.body = result.output.substr(end + 4);
    return answer;
}

}  // namespace testsupport
