// The agent configuration file reader over arbitrary text, every value reader on every node of
// the tree it builds, and the host configuration taken from the root and from every section.
// Parsing never throws; applying a node throws only ConfigException.
#include <cstdint>
#include <string>

#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "agent/config/ConfigNode.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/Log.h"
#include "util/String.h"

using agent::config::ConfigFile;
using agent::config::ConfigNode;

namespace {

agent::Configuration& configuration() {
    static agent::Configuration* instance = fuzz::newConfiguration(fuzz::FuzzAgent::instance().getLog());
    return *instance;
}

void readValues(const ConfigNode& node, int depth) {
    (void)node.getIntValue(-1);
    (void)node.getSizeValue(7);
    (void)node.getBooleanValue(false);
    (void)node.getLogLevelValue(4);
    const agent::EndPoint endPoint = node.getHostPort(agent::EndPoint("default", 9998));
    (void)endPoint.toString();
    (void)node.findChild(node.getName().c_str());
    if (depth > 4) return;
    for (const ConfigNode* child = node.getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        readValues(*child, depth + 1);
    }
}

void apply(const ConfigNode& node) {
    try {
        configuration().applyHostConfiguration(node);
    } catch (const agent::config::ConfigException& e) {
        (void)e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > static_cast<size_t>(ConfigFile::MAX_FILE_SIZE) + 1) return 0;
    util::Log* log = fuzz::FuzzAgent::instance().getLog();
    fuzz::InputPool pool;
    ConfigFile file(pool);
    // The technologies register a section directive of their own.
    if ((data[0] & 1) != 0) file.registerDirective("Process", false, true);
    if ((data[0] & 2) != 0) file.registerDirective("extra", true, false);
    file.setWarnOnUnknownDirectives((data[0] & 4) != 0);
    file.parse("fuzz.conf", reinterpret_cast<const char*>(data + 1), static_cast<int32_t>(size - 1), log);
    readValues(file.getRoot(), 0);
    file.getRoot().dump(log, util::Log::FINE, 0);
    apply(file.getRoot());
    for (ConfigNode::Iterator it(&file.getRoot(), "process"); it.hasNext();) {
        if (ConfigNode* section = it.next()) apply(*section);
    }
    return 0;
}
