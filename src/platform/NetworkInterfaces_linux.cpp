/*
 * Collects interface names, flags, byte counters and attributes from getifaddrs, proc/net/dev and
 * sysfs. Each reader fills a local object and hands it over at the end, so a failed call to the
 * parser, the link list or the attributes leaves the caller's result as it was. The three sources
 * are read independently, so an interface may appear in one and be gone from the next.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "platform/ProcFile.h"
#include "platform/TextFields.h"

namespace platform {

// Both header lines must contain '|', which tells the real table from some other file. After that
// a malformed line costs just its own entry. For "eth0: 100 1 0 0 0 0 0 0 200 2", fields[0] gives
// 100 received bytes and fields[8] gives 200 transmitted.
bool parseNetDev(std::istream& in, std::map<std::string, InterfaceCounters>& result) {
    std::string line;
    if (!text::readLine(in, line) || line.find('|') == std::string::npos) return false;
    if (!text::readLine(in, line) || line.find('|') == std::string::npos) return false;
    std::map<std::string, InterfaceCounters> counters;
    std::vector<std::string> fields;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::vector<std::string> name;
        // Splitting removes the padding before the name; anything but a single word is rejected
        // below.
        text::splitFields(line.substr(0, colon), name);
        text::splitFields(line.substr(colon + 1), fields);
        // 8 receive fields, then 8 transmit fields; the first of each is the byte count.
        if (name.size() != 1 || !text::isPlainName(name[0]) || fields.size() < 9) continue;
        InterfaceCounters entry;
        if (!text::parseUnsigned(fields[0], entry.receivedBytes) ||
            !text::parseUnsigned(fields[8], entry.transmittedBytes)) {
            continue;
        }
        counters[name[0]] = entry;
    }
    result.swap(counters);
    return true;
}

int NetworkInterfaces::listInterfaces(std::vector<InterfaceLink>& result) const {
    struct ifaddrs* list = nullptr;
    // Falls back to EIO so that a failure can never be returned as 0, which means success.
    if (getifaddrs(&list) != 0) return errno != 0 ? errno : EIO;
    std::vector<InterfaceLink> links;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        std::string name = entry->ifa_name;
        bool known = false;
        // getifaddrs gives an entry per address, so an interface with IPv4 and IPv6 addresses
        // appears repeatedly. The first entry supplies the flags and later ones are skipped.
        for (const InterfaceLink& link : links) known = known || link.name == name;
        if (known || links.size() >= 4096) continue;
        InterfaceLink link;
        link.name = name;
        if ((entry->ifa_flags & IFF_UP) != 0) link.flags |= InterfaceLink::FLAG_UP;
        if ((entry->ifa_flags & IFF_RUNNING) != 0) link.flags |= InterfaceLink::FLAG_RUNNING;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) link.flags |= InterfaceLink::FLAG_LOOPBACK;
        links.push_back(std::move(link));
    }
    // Safe to free here because the names were copied into strings.
    freeifaddrs(list);
    result.swap(links);
    return 0;
}

int NetworkInterfaces::readCounters(std::map<std::string, InterfaceCounters>& result) const {
    return parseFile(root_ + "proc/net/dev", parseNetDev, result, EINVAL);
}

bool NetworkInterfaces::readFirstLine(const std::string& relative, std::string& line) const {
    std::ifstream stream(root_ + relative);
    if (!stream.is_open() || !text::readLine(stream, line)) return false;
    // Strips trailing blanks and line ends: for "up \r", end is 1 and two characters remain. A
    // blank line becomes empty and still counts as read.
    std::size_t end = line.find_last_not_of(" \t\r\n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return true;
}

// stat follows links, so a link whose target is gone counts as absent.
bool NetworkInterfaces::exists(const std::string& relative) const {
    struct stat info;
    return stat((root_ + relative).c_str(), &info) == 0;
}

// The name becomes part of a path, hence the check before anything is joined. Once the directory
// exists the answer is true, and an attribute that cannot be read keeps its default.
bool NetworkInterfaces::readAttributes(const std::string& name, InterfaceAttributes& result) const {
    if (!text::isPlainName(name)) return false;
    std::string base = "sys/class/net/" + name + "/";
    if (!exists(base)) return false;
    InterfaceAttributes attributes;
    std::string line;
    int64_t number = 0;
    // The upper bound keeps the cast to int32_t from changing the value.
    if (readFirstLine(base + "type", line) && text::parseSigned(line, number) && number >= 0 &&
        number <= INT32_MAX) {
        attributes.type = static_cast<int32_t>(number);
    }
    if (readFirstLine(base + "operstate", line)) attributes.operState = line;
    // Reading speed fails (EINVAL) for links without carrier and virtual drivers.
    if (readFirstLine(base + "speed", line) && text::parseSigned(line, number) && number > 0) {
        attributes.speedMbps = number;
    }
    if (readFirstLine(base + "ifalias", line)) attributes.alias = line;
    attributes.wireless = exists(base + "wireless") || exists(base + "phy80211");
    result = attributes;
    return true;
}

}  // namespace platform
