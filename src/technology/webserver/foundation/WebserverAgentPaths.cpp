/*
 * Holds the agent directory in one fixed process-wide buffer and builds the agent's file paths
 * from it. The setter and the getter take the same mutex, so a reader does not meet a half-written
 * text. A paths object asks the buffer only while it is constructed. The methods that build paths
 * go through getAgentPath, so its exception stops them while no directory is known.
 */
#include "technology/webserver/foundation/WebserverAgentPaths.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "util/Path.h"

namespace technology::ws {

namespace {

std::mutex pathMutex;
char bootstrapAgentPath[BOOTSTRAP_AGENT_PATH_LENGTH + 1] = "";

}  // namespace

void setBootstrapAgentPathText(const char* path) {
    std::lock_guard<std::mutex> guard(pathMutex);
    // The cap leaves the last element of the buffer for the terminator; a null path has length 0
    // and empties the text.
    const size_t length = path != nullptr ? strnlen(path, BOOTSTRAP_AGENT_PATH_LENGTH) : 0;
    if (length > 0) std::memcpy(bootstrapAgentPath, path, length);
    bootstrapAgentPath[length] = '\0';
}

util::String getBootstrapAgentPath() {
    std::lock_guard<std::mutex> guard(pathMutex);
    return util::String(bootstrapAgentPath);
}

WebserverAgentPathsImpl::WebserverAgentPathsImpl() : agentPath_(getBootstrapAgentPath()) {}

WebserverAgentPathsImpl::WebserverAgentPathsImpl(const util::String& modulePath) : agentPath_(getBootstrapAgentPath()) {
    if (hasAgentPath()) return;
    try {
        const util::String absolute = util::Path::makeAbsolute(modulePath, util::Path::getCurrentDirectory());
        const int32_t slash = absolute.lastIndexOf('/');
        // For /opt/agent/bin/mod.so the last slash is at 14, which keeps /opt/agent/bin.
        if (slash >= 0) agentPath_ = util::String(absolute.c_str(), slash);
    } catch (const std::exception&) {
        agentPath_ = util::String();
    }
}

util::String WebserverAgentPathsImpl::getAgentPath() const {
    if (!hasAgentPath()) throw WebserverAgentPathsImplException();
    return agentPath_;
}

util::String WebserverAgentPathsImpl::getConfigDirectory() const {
    const util::String path = getAgentPath();
    const int32_t slash = path.lastIndexOf('/');
    // Here the slash is kept: /opt/agent/bin gives /opt/agent/ and then /opt/agent/conf.
    util::String directory = slash >= 0 ? util::String(path.c_str(), slash + 1) : path;
    directory += "conf";
    return directory;
}

util::String WebserverAgentPathsImpl::getAgentFile(const util::String& name) const {
    util::String file = getAgentPath();
    file += "/";
    file += name;
    return file;
}

util::String WebserverAgentPathsImpl::getConfigFile(const util::String& name) const {
    util::String file = getConfigDirectory();
    file += "/";
    file += name;
    return file;
}

}  // namespace technology::ws
