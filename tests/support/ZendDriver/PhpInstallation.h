// A PHP agent build installed for the tests' engine: <root>/agent/lib64/libqvphpagent<NN>.so with
// the sub-agent's qvwsagent.ini in <root>/agent/conf and its log in <root>/log, and the driver
// (qvzenddriver over libphp5.so or libphp5ts.so) run on it with a record file of its own.
// Installed through the bootstrap, the tree holds the eight builds beside the bootstrap library
// <root>/agent/lib64/libqvagent.so, which is the engine's extension; the bootstrap's storage is
// <root>/storage (its qvwsagent.ini loads from the bootstrap's own directory, its log is in
// <root>/storage/log).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZendDriver/FastCgi.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"

namespace testsupport::php {

// "5.6" for 56.
inline std::string versionText(int version) {
    return std::to_string(version / 10) + "." + std::to_string(version % 10);
}
inline std::string libraryName(int version, bool threadSafe) {
    return "libqvphpagent" + std::to_string(version) + (threadSafe ? "_ts" : "") + ".so";
}

// How the engine gets the agent: the build as its extension, or the bootstrap library.
enum class Loading { BUILD, BOOTSTRAP };

class PhpInstallation {
public:
    // The sub-agent reports to 127.0.0.1:masterPort.
    PhpInstallation(int version, bool threadSafe, int masterPort, Loading loading = Loading::BUILD)
        : version_(version), threadSafe_(threadSafe), loading_(loading), scratch_("qvphp") {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::create_directories(file("agent/conf"));
        std::filesystem::create_directories(file("log"));
        if (loading == Loading::BUILD) {
            std::filesystem::copy_file(std::string(QV_PHP_AGENT_DIRECTORY) + "/" + libraryName(version, threadSafe),
                                       library());
        } else {
            for (int built = 53; built <= 56; ++built) {
                for (bool form : {false, true}) {
                    install(std::string(QV_PHP_AGENT_DIRECTORY) + "/" + libraryName(built, form),
                            file("agent/lib64/" + libraryName(built, form)));
                }
            }
            install(QV_BOOTSTRAP_LIBRARY, extension());
            std::filesystem::create_directories(file("storage/agent/conf"));
            writeWholeFile(file("storage/agent/conf/qvwsagent.ini"),
                           "name=php\nserver=localhost:9998\nnobootstrap=true\n");
        }
        writeIni("name=php\nport=" + std::to_string(masterPort) + "\nlogfilepath=" + file("log") +
                 "\nloglevel=finest\n");
    }
    std::string file(const std::string& name) const { return scratch_.file(name); }
    // The build the engine of this version and form takes.
    std::string library() const { return file("agent/lib64/" + libraryName(version_, threadSafe_)); }
    // The library given to the engine as its extension.
    std::string extension() const { return loading_ == Loading::BUILD ? library() : file("agent/lib64/libqvagent.so"); }
    // Through the bootstrap, the tree serves an engine of any version and form.
    void play(int version, bool threadSafe) {
        version_ = version;
        threadSafe_ = threadSafe;
    }
    void writeIni(const std::string& text) const { writeWholeFile(file("agent/conf/qvwsagent.ini"), text); }
    // A script file of lines.
    std::string script(const std::string& name, const std::string& text) const {
        writeWholeFile(file(name), text);
        return file(name);
    }

    // The driver's command: the engine of the build's form playing its version with the extension,
    // the record file, then arguments. Through the bootstrap, with the bootstrap's storage and
    // without the variables that a bootstrap sets for the process it runs in.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> line;
        if (loading_ == Loading::BOOTSTRAP) {
            line = {"/usr/bin/env",
                    "-u",
                    "QV_PHP_OPTIONS",
                    "-u",
                    "QV_PHP_BOOTSTRAP_VERSION",
                    "QV_STORAGE=" + file("storage"),
                    "QV_LOGLEVELCON=off"};
        }
        const std::vector<std::string> driver{QV_ZEND_DRIVER, threadSafe_ ? QV_ZEND_ENGINE_TS : QV_ZEND_ENGINE,
                                              "--version",    versionText(version_),
                                              "--extension",  extension(),
                                              "--record",     file("record.txt")};
        line.insert(line.end(), driver.begin(), driver.end());
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }
    ChildResult run(const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment = {}) const {
        ChildResult result = runChild(command(arguments), environment);
        // LeakSanitizer's own stop-the-world tracer now and then crashes while it checks an exiting
        // process (a fault of the checker, not a leak report): such a run says nothing about the
        // program, so it runs once more from a clean record and log.
        if (result.output.find("LeakSanitizer has encountered a fatal error") != std::string::npos) {
            std::error_code ignored;
            std::filesystem::remove(file("record.txt"), ignored);
            std::filesystem::remove_all(file("log"), ignored);
            std::filesystem::create_directories(file("log"), ignored);
            result = runChild(command(arguments), environment);
        }
        return result;
    }
    std::string record() const { return readWholeFile(file("record.txt")); }
    // The record's lines of process pid that begin with what, without the process id.
    std::vector<std::string> recorded(const std::string& what, const std::string& pid = "") const {
        std::vector<std::string> lines;
        std::istringstream in(record());
        std::string line;
        while (std::getline(in, line)) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            if (!pid.empty() && line.substr(0, blank) != pid) continue;
            const std::string rest = line.substr(blank + 1);
            if (rest.rfind(what, 0) == 0) lines.push_back(rest);
        }
        return lines;
    }
    // Every log file of the sub-agents.
    std::string logs() const { return logsIn("log", ""); }
    // The bootstrap's log files.
    std::string bootstrapLog() const { return logsIn("storage/log", "_bootstrap"); }

private:
    // A link to the built library where the file system allows one, else a copy.
    static void install(const std::string& built, const std::string& path) {
        std::error_code elsewhere;
        std::filesystem::create_hard_link(built, path, elsewhere);
        if (elsewhere) std::filesystem::copy_file(built, path);
    }
    // The text of every file in directory (under the root) whose name holds fragment.
    std::string logsIn(const std::string& directory, const std::string& fragment) const {
        std::string text;
        std::error_code absent;
        for (const auto& entry : std::filesystem::directory_iterator(file(directory), absent)) {
            if (entry.path().filename().string().find(fragment) != std::string::npos) {
                text += readWholeFile(entry.path());
            }
        }
        return text;
    }

    int version_;
    bool threadSafe_;
    Loading loading_;
    ScratchDirectory scratch_;
};

inline int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One FastCGI request to the pool on port; the STDOUT data, empty when the exchange failed.
inline std::string fastCgiGet(int port, const std::string& scriptFile) {
    const int fd = connectLoopback(port);
    if (fd < 0) return std::string();
    const std::string request = fastcgi::request(1, {{"SCRIPT_FILENAME", scriptFile}, {"REQUEST_METHOD", "GET"}});
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::string();
    }
    std::string data;
    char buffer[8192];
    for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) data.append(buffer, static_cast<size_t>(got));
    close(fd);
    std::string body;
    for (size_t at = 0; at + 8 <= data.size();) {
        const size_t length =
            (static_cast<size_t>(static_cast<uint8_t>(data[at + 4])) << 8) | static_cast<uint8_t>(data[at + 5]);
        const size_t padding = static_cast<uint8_t>(data[at + 6]);
        if (static_cast<uint8_t>(data[at + 1]) == fastcgi::STDOUT) body += data.substr(at + 8, length);
        at += 8 + length + padding;
    }
    return body;
}

}  // namespace testsupport::php
