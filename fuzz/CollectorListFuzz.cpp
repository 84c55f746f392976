// The collector peer list file over arbitrary bytes: the file is loaded into groups, the groups
// go through the collector list (assign, replace, stepping, printing) and are formatted back.
// Loading throws only when the file cannot be opened; stepping an empty list throws
// OutOfRangeException.
#include <cstdint>
#include <string>

#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/AprException.h"
#include "util/Exceptions.h"
#include "util/String.h"

using agent::CollectorList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 16)) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    agent::Configuration& configuration = agent.configuration();
    const std::string path =
        fuzz::writeScratchFile("peers", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    CollectorList::Groups groups;
    try {
        configuration.loadServers(path.c_str(), groups);
    } catch (const util::AprException&) {
        return 0;
    }
    // The same bytes as one peer list text, as the collector's answer carries it.
    CollectorList::Group group;
    agent::Configuration::parseEndPoints(util::String(reinterpret_cast<const char*>(data + 1),
                                                      static_cast<int32_t>(size - 1)),
                                         group, agent::EndPoint::DEFAULT_PORT);
    agent::EndPoint collector("configured", 9998);
    CollectorList list(&collector);
    try {
        list.assignLoaded(groups);
        for (uint64_t i = 0; i < groups.size(); ++i) (void)CollectorList::formatGroup(groups[i]);
        if (group.size() > 0) groups.add(group);
        list.replace(groups, (data[0] & 1) != 0);
        for (int step = 0; step < 8; ++step) {
            agent::EndPoint reached = (data[0] >> (step % 8) & 1) != 0 ? list.nextEndPoint(step % 3 == 0)
                                                                      : list.nextGroup();
            (void)reached.toString();
        }
        list.print(agent.getLog());
    } catch (const util::OutOfRangeException&) {
    }
    return 0;
}
