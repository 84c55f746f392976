/*
 * Owns the agent's crash handler, which gets this object as its configuration and through it ends
 * the agent on a crash.
 */
#include "technology/zagent/ZCrashHandling.h"

#include "technology/zagent/ZAgent.h"

namespace zagent {

ZCrashHandling::~ZCrashHandling() = default;

void ZCrashHandling::install(util::Log* log, const char* directory) {
    // The old handler is destroyed before the new one is built, so the two never exist together.
    handler_.reset();
    handler_.reset(new agent::crashhandler::WindowsCrashHandler(log, directory, this, nullptr));
}

void ZCrashHandling::reset() { handler_.reset(); }

void ZCrashHandling::onCrash(util::Log* /*log*/) { agent_.terminate(); }

}  // namespace zagent
