/*
 * Copies the path into one static buffer and returns it as a string built under the same lock, so
 * a reader gets a whole path, old or new, and an empty one before the first store.
 */
#include "wsmaster/BootstrapAgentPath.h"

#include <cstring>
#include <mutex>

namespace agent::wsmaster {

namespace {

std::mutex pathMutex;
char bootstrapAgentPath[BOOTSTRAP_AGENT_PATH_BUFFER_SIZE];

}  // namespace

void storeBootstrapAgentPath(const char* path) {
    std::lock_guard<std::mutex> guard(pathMutex);
    const std::size_t length = path != nullptr ? strnlen(path, BOOTSTRAP_AGENT_PATH_BUFFER_SIZE - 1) : 0;
    if (length > 0) std::memcpy(bootstrapAgentPath, path, length);
    bootstrapAgentPath[length] = '\0';
}

util::String getBootstrapAgentPath() {
    std::lock_guard<std::mutex> guard(pathMutex);
    return util::String(bootstrapAgentPath);
}

}  // namespace agent::wsmaster
