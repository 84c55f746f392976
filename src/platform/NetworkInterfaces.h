// The host's network interfaces: the link list of getifaddrs, the 64-bit byte counters of
// proc/net/dev and the attributes of sys/class/net. Files are read below a root directory ("/"
// for the running system) so that tests can point an instance at fixture files; every operation is
// virtual so that a test double can replace the link list or make a read fail.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "platform/RootedReader.h"

namespace platform {

// One interface of the link list, with its state flags.
struct InterfaceLink {
    static constexpr uint32_t FLAG_UP = 1;
    static constexpr uint32_t FLAG_RUNNING = 2;
    static constexpr uint32_t FLAG_LOOPBACK = 4;

    std::string name;
    uint32_t flags = 0;
};

struct InterfaceCounters {
    uint64_t receivedBytes = 0;
    uint64_t transmittedBytes = 0;
};

struct InterfaceAttributes {
    // Link types of sys/class/net/<name>/type.
    static constexpr int32_t TYPE_ETHERNET = 1;
    static constexpr int32_t TYPE_LOOPBACK = 772;

    int32_t type = -1;      // -1 when unreadable
    std::string operState;  // "up", "down", "unknown", ...; empty when unreadable
    int64_t speedMbps = -1; // -1 when the driver reports none
    std::string alias;      // ifalias; empty when unset
    bool wireless = false;  // a wireless or phy80211 entry exists
};

// proc/net/dev: two header lines, then "name: rx-bytes ... tx-bytes ..." per interface. Lines
// without the form are skipped; false when the header is missing.
bool parseNetDev(std::istream& in, std::map<std::string, InterfaceCounters>& result);

// Thread-safe: all operations only read. Reads answer 0 or the error number of the failure.
class NetworkInterfaces : public RootedReader<NetworkInterfaces> {
public:
    explicit NetworkInterfaces(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~NetworkInterfaces() = default;

    // Each interface once, in the order getifaddrs gives them.
    virtual int listInterfaces(std::vector<InterfaceLink>& result) const;
    virtual int readCounters(std::map<std::string, InterfaceCounters>& result) const;
    // sys/class/net/<name>; false when the interface has no directory there.
    virtual bool readAttributes(const std::string& name, InterfaceAttributes& result) const;

private:
    bool readFirstLine(const std::string& relative, std::string& line) const;
    bool exists(const std::string& relative) const;
};

}  // namespace platform
