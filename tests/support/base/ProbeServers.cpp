/*
 * Gives a test running network endpoints: the constructor gathers certificates in a scratch
 * directory, starts a Python child with them and polls the port file the child is told to write.
 * readPorts turns that file into the port map that url() looks up. When a step fails the map stays
 * empty, so ok() answers false.
 */
#include "support/base/ProbeServers.h"

#include <apr_time.h>

#include <cstdlib>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/TestCertificates.h"

namespace testsupport {

ProbeServers::ProbeServers() : directory_("qvprobe") {
    apr_pool_create(&pool_, nullptr);
    const TestCertificates& certificates = TestCertificates::get();
    if (!certificates.ok()) return;
    const std::string d = directory_.path();
    const std::string copy = "cp '" + certificates.file("good.pem") + "' '" + certificates.file("good.key") + "' '" +
                             certificates.file("ca.pem") + "' '" + d + "'";
    const std::string selfSigned = "cd '" + d +
                                   "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem "
                                   "-days 30 -subj '/CN=self' -addext 'subjectAltName=IP:127.0.0.1' "
                                   ">openssl.log 2>&1";
    if (std::system(copy.c_str()) != 0 || std::system(selfSigned.c_str()) != 0) return;
    // exec replaces the shell with Python, so the process the destructor stops is the server
    // itself.
    const std::string command = "exec python3 '" + std::string(QV_SOURCE_DIR) +
                                "/tests/support/probe_servers.py' --certs '" + d + "' --port-file '" +
                                directory_.file("ports.json") + "' --max-seconds 120 </dev/null >'" +
                                directory_.file("output.txt") + "' 2>&1";
    started_ = startShell(&process_, command, pool_);
    // Waits about ten seconds at most (200 times 50 ms); a file not there yet reads as empty and
    // leaves the map empty.
    for (int i = 0; started_ && i < 200 && ports_.empty(); ++i) {
        readPorts(readWholeFile(directory_.file("ports.json")));
        if (ports_.empty()) apr_sleep(apr_time_from_msec(50));
    }
}

ProbeServers::~ProbeServers() {
    // The child goes before the pool it was started with; the scratch directory, a member, is
    // removed after both.
    if (started_) stopChild(&process_);
    apr_pool_destroy(pool_);
}

std::string ProbeServers::output() const { return readWholeFile(directory_.file("output.txt")); }

// {"http": 123, ...}
void ProbeServers::readPorts(const std::string& json) {
    // One missing name clears the map, so an incomplete file is read again. The quotes in the key
    // keep "http" from matching "https"; atoi stops at the comma.
    for (const char* name : {"http", "https", "selfsigned", "tls11", "silent", "closed"}) {
        const std::string key = std::string("\"") + name + "\": ";
        const size_t at = json.find(key);
        if (at == std::string::npos) {
            ports_.clear();
            return;
        }
        ports_[name] = std::atoi(json.c_str() + at + key.size());
    }
}

}  // namespace testsupport
