#include "util/HandOverState.h"

#include <cstring>
#include <mutex>

namespace util {

namespace {

// Guards every field below; constant-initialised, so usable before main.
std::mutex stateMutex;

bool bootstrapped = false;
int32_t bootstrapVersion[4] = {0, 0, 0, 0};
bool waitConsumed = false;
int64_t consumedWait = 0;
bool agentCorePathSet = false;
// A fixed buffer, not an allocation: the library holding this state may be unloaded by its
// bootstrap, and nothing runs at exit while another thread may still read it.
constexpr std::size_t AGENT_CORE_PATH_CAPACITY = 8192;
char agentCorePath[AGENT_CORE_PATH_CAPACITY] = {0};

}  // namespace

void setBootstrapped(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    std::lock_guard<std::mutex> guard(stateMutex);
    bootstrapVersion[0] = major;
    bootstrapVersion[1] = minor;
    bootstrapVersion[2] = revision;
    bootstrapVersion[3] = build;
    bootstrapped = true;
}

bool isBootstrapped() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return bootstrapped;
}

void getBootstrapVersion(int32_t* major, int32_t* minor, int32_t* revision, int32_t* build) {
    std::lock_guard<std::mutex> guard(stateMutex);
    if (major != nullptr) *major = bootstrapVersion[0];
    if (minor != nullptr) *minor = bootstrapVersion[1];
    if (revision != nullptr) *revision = bootstrapVersion[2];
    if (build != nullptr) *build = bootstrapVersion[3];
}

String getBootstrapVersionString() {
    int32_t parts[4];
    getBootstrapVersion(&parts[0], &parts[1], &parts[2], &parts[3]);
    String text;
    text.format("%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

void setWaitConsumed(int64_t micros) {
    std::lock_guard<std::mutex> guard(stateMutex);
    consumedWait = micros;
    waitConsumed = true;
}

bool isWaitConsumed() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return waitConsumed;
}

int64_t getConsumedWait() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return consumedWait;
}

void storeAgentCorePath(const char* path) {
    const char* text = path != nullptr ? path : "";
    const std::size_t length = std::strlen(text);
    std::lock_guard<std::mutex> guard(stateMutex);
    // A path that does not fit stays unset: the module lookup then asks the system.
    if (length >= AGENT_CORE_PATH_CAPACITY) return;
    std::memcpy(agentCorePath, text, length + 1);
    agentCorePathSet = true;
}

bool hasAgentCorePath() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return agentCorePathSet;
}

String getAgentCorePath() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return String(agentCorePath);
}

}  // namespace util
