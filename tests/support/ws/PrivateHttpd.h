// A private httpd on a loopback port for tests and benchmarks: its configuration, document root
// (docs/), CGI directory (cgi/) and logs in a scratch directory, the prefork server with the
// modules and directives given, started in a session of its own and stopped with it.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

class PrivateHttpd {
public:
    // modules: names such as "deflate" (mod_deflate.so); directives: further configuration lines,
    // "@ROOT@" in them standing for the server's tree.
    PrivateHttpd(const std::vector<std::string>& modules, const std::string& directives, int servers = 2);
    ~PrivateHttpd();
    PrivateHttpd(const PrivateHttpd&) = delete;
    PrivateHttpd& operator=(const PrivateHttpd&) = delete;

    // Writes a file under the server's tree (docs/..., cgi/...), readable by its children.
    bool putFile(const std::string& relative, const std::string& bytes, bool executable = false);
    // Starts the server; true once it holds its port and answers there (at most 30 s a try).
    bool start();
    void stop();

    int port() const { return port_; }
    std::string root() const { return scratch_.path(); }
    // The server's process, the leader of its session.
    int pid() const { return static_cast<int>(process_.pid); }
    std::string errorLog() const;

private:
    // A new free port in the configuration's Listen line; false when there is none.
    bool moveToAnotherPort();

    ScratchDirectory scratch_{"qvhttpd"};
    std::string configuration_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool running_ = false;
    int port_ = -1;
};

// The configuration's "Listen 127.0.0.1:<port>" line moved to a new free port, which port
// becomes; false when the line or a free port is missing. For a server whose free port was taken
// by another process before it could bind.
bool moveListenPort(std::string& configuration, int& port);

// User and system CPU seconds of one process, or 0 when it is gone.
double processCpuSeconds(int pid);
// The same summed over every live process in the session of leader.
double sessionCpuSeconds(int leader);

}  // namespace testsupport
