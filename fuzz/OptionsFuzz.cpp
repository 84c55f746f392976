// Option strings over arbitrary text: the input is a list of "name=value" arguments (separated by
// zero bytes) that goes through the configuration's option parsing, the collector-side apply of
// the agent options and debug flags, and the list and timer parsers. Nothing throws but
// std::bad_alloc.
//
// Options naming files or directories (storage, peer list, log and CA files) are dropped: the
// configuration creates and reads those paths, and this target must not touch arbitrary ones.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/Properties.h"
#include "util/String.h"

namespace {

bool namesPath(const std::string& argument) {
    std::string name;
    for (char c : argument.substr(0, argument.find('='))) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name.find("storage") != std::string::npos || name.find("collectorlist") != std::string::npos ||
           name.find("file") != std::string::npos;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size() && parts.size() < 64) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 14)) return 0;
    // A configuration per input: its maps live in pool memory, which the leak checker does not
    // scan, so entries kept past the input would read as leaks.
    std::unique_ptr<agent::Configuration> owned(fuzz::newConfiguration(fuzz::FuzzAgent::instance().getLog()));
    agent::Configuration& config = *owned;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> arguments;
    for (const std::string& argument : split(text)) {
        if (!namesPath(argument)) arguments.push_back(argument);
    }
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());

    switch (data[0] % 4) {
    case 0:
        config.parseOptions(static_cast<int32_t>(pointers.size()), pointers.data(), (data[0] & 4) != 0);
        break;
    case 1: {
        // The collector's settings for the agent options and the debug flags.
        util::Properties properties(nullptr, true);
        for (const std::string& argument : arguments) {
            const size_t at = argument.find('=');
            properties.put(argument.substr(0, at).c_str(),
                           at == std::string::npos ? "" : argument.substr(at + 1).c_str());
        }
        config.getAgentOptions()->apply(properties);
        config.getDebugFlags()->apply(properties);
        if ((data[0] & 4) != 0) config.getDebugFlags()->clear();
        break;
    }
    case 2: {
        agent::Configuration::KeyValueList list;
        agent::Configuration::parseKeyValueList(text.c_str(), &list);
        util::String name(text.c_str());
        agent::Configuration::sanitizeAgentName(name);
        (void)agent::Configuration::maskedValue(text.c_str(), name);
        break;
    }
    case 3:
        for (const std::string& argument : arguments) {
            (void)config.isTimerOption(argument.c_str());
            const size_t at = argument.find('=');
            config.getDebugFlags()->setDebugOption(argument.substr(0, at).c_str(),
                                                   at == std::string::npos ? nullptr : argument.substr(at + 1).c_str());
        }
        break;
    }
    return 0;
}
