// The collector stand-in (tools/collector/collector.py) run as a child process on a free
// loopback port, with its script and its record of decoded frames in a scratch directory.
// It serves the Java agent classes the build compiled (build/<type>/agentclasses).
// Stopped (SIGTERM, then SIGKILL after 5 seconds) when the object goes. For tests only: every
// wait is bounded.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

class CollectorStandIn {
public:
    enum Transport { PLAIN, TLS, TUNNEL };

    struct Options {
        std::string script;  // the JSON script text, empty for the built-in answers
        Transport transport = PLAIN;
        int maxSeconds = 120;
        // A fixed loopback port (0: any free one). While a port the previous stand-in held is
        // not free again the stand-in ends at once; it is then started anew for up to 20 s.
        apr_port_t port = 0;
        // TLS: certificate and key files; empty for those of TestCertificates.
        std::string cert;
        std::string key;
        // With the build's instrumenter (build/<type>/instrumenter): the classes the script's
        // sensor list names come back instrumented.
        bool instrumenter = false;
        // The event channel's records only counted (--count-events): pings and the end of the
        // stream recorded, an eventCounts frame when a connection ends.
        bool countEvents = false;
    };

    // script: the JSON script text, empty for the built-in answers. TLS uses the certificate
    // and key of TestCertificates. Waits at most 15 seconds for the port.
    explicit CollectorStandIn(const std::string& script = "", Transport transport = PLAIN,
                              int maxSeconds = 120);
    explicit CollectorStandIn(const Options& options);
    ~CollectorStandIn();

    CollectorStandIn(const CollectorStandIn&) = delete;
    CollectorStandIn& operator=(const CollectorStandIn&) = delete;

    bool ready() const { return port_ != 0; }
    apr_port_t port() const { return port_; }
    // SIGSTOP and SIGCONT: a collector that stops answering (and reading) altogether, then goes
    // on. False when the signal could not be sent.
    bool suspend();
    bool resume();

    // The record's lines whose frame is name (each a JSON object on one line) and, when given,
    // whose event is event; from a byte offset on (the size of an earlier record()), so that a
    // wait on a long record reads only what came since.
    std::vector<std::string> frames(const std::string& name, const std::string& event = "", size_t from = 0) const;
    // Waits until at least count frames of that name were recorded; false after seconds.
    bool waitForFrames(const std::string& name, size_t count, int seconds) const;
    // Waits (bounded) until wanted(*this) holds; its last answer after seconds.
    template <typename Predicate>
    bool waitFor(int seconds, Predicate wanted) const {
        for (int i = 0; i < seconds * 10; ++i) {
            if (wanted(*this)) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return wanted(*this);
    }
    // The raw JSON text of key's value in line ("" when absent): strings keep their quotes.
    static std::string field(const std::string& line, const std::string& key);
    // A JSON string value's text without its quotes, one-character escapes undone ("" for a
    // non-string).
    static std::string text(const std::string& value);
    // How tools/collector/report.py shows a call's times: "[total, own]" in milliseconds with three
    // decimals, from its ticks and its own ticks at the agent's ticks per second.
    static std::string reportTiming(long long ticks, long long ownTicks, long long ticksPerSecond);

    // A .NET agent's module offer (request 20) as the stand-in recorded it.
    struct ModuleOffer {
        int ready = 0;           // the readiness answer; the offer ends there unless it is 200
        long long module = -1;   // the module id sent; -1 when none was
        std::string path;
        std::string version;     // "[major, minor, build, revision]"
        std::string digest;      // the digest sent, hexadecimal
        int status = 0;          // the answer to the offer
        long long uploaded = -1; // bytes of the uploaded file; -1 when none was uploaded
        std::string uploadMd5;   // MD5 of the uploaded bytes, hexadecimal
        int uploadStatus = 0;
    };
    // A module release (request 33).
    struct ModuleRelease {
        long long ticks = 0;
        long long module = -1;
        int status = 0;  // the stand-in's answer
    };
    // Every offer and release recorded so far, in order.
    std::vector<ModuleOffer> moduleOffers() const;
    std::vector<ModuleRelease> moduleReleases() const;
    // Everything the stand-in printed, and its record: the lines it has finished writing.
    std::string output() const;
    std::string record() const;

private:
    // The record's finished lines from a byte offset on.
    std::string recordFrom(size_t from) const;

    ScratchDirectory directory_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool started_ = false;
    bool suspended_ = false;
    apr_port_t port_ = 0;
};

// Hexadecimal text of bytes, as the stand-in's scripts take them.
std::string toHex(const std::string& bytes);
// Big-endian 16- and 32-bit integers as bytes.
std::string bigEndian16(int value);
std::string bigEndian32(long long value);

}  // namespace testsupport
