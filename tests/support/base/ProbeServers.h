// The local endpoints of tests/support/probe_servers.py (plain HTTP, HTTPS with a certificate of
// the test CA, a self-signed one, TLS 1.1 at most, a silent server, a closed port), started
// together by the constructor and stopped with the object. The servers are threads of a Python
// child process, not of the test program.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <map>
#include <string>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

class ProbeServers {
public:
    ProbeServers();
    ~ProbeServers();
    ProbeServers(const ProbeServers&) = delete;
    ProbeServers& operator=(const ProbeServers&) = delete;

    bool ok() const { return ports_.size() == 6; }
    std::string output() const;
    std::string caFile() const { return directory_.file("ca.pem"); }
    // scheme://127.0.0.1:<port of server><path>; server is one of the names above ("http", ...).
    std::string url(const char* scheme, const char* server, const char* path = "/ok") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(ports_.at(server)) + path;
    }

private:
    void readPorts(const std::string& json);

    ScratchDirectory directory_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool started_ = false;
    std::map<std::string, int> ports_;
};

}  // namespace testsupport
