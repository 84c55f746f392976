/*
 * Turns the log settings of the ini file into an opened log. readSettings works out the directory,
 * size limit and thresholds and keeps them in members; createLog makes a log that needs none of
 * them, and openLog later applies them to it. If openLog runs before readSettings, the directory
 * is still empty and no file is set.
 */
#include "wsmaster/LogCreator.h"

#include <memory>

#include "agent/config/ConfigNode.h"
#include "util/Log.h"

namespace agent::wsmaster {

namespace {

// The value node of name below source; null when absent.
const config::ConfigNode* setting(const config::ConfigNode* source, const char* name) {
    return source != nullptr ? source->findChild(name) : nullptr;
}

// path without its last two "/"-separated parts, then "/log"; empty when it has fewer.
util::String logDirectoryBeside(const util::String& path) {
    // "/opt/qv/agent/lib.so" is cut to "/opt/qv/agent", then to "/opt/qv", which gives
    // "/opt/qv/log". A path whose only slash is its first character stops at the first check.
    int32_t cut = path.lastIndexOf('/');
    if (cut <= 0) return util::String();
    cut = path.substring(0, cut).lastIndexOf('/');
    if (cut < 0) return util::String();
    return path.substring(0, cut) + "/log";
}

}  // namespace

LogCreatorImpl::LogCreatorImpl(const char* name) : name_(util::String("qv_") + (name != nullptr ? name : "")) {}

util::Log* LogCreatorImpl::createLog() {
    // The pointer frees the log if a setter throws; after release the caller owns it.
    std::unique_ptr<util::Log> log(new util::Log(nullptr));
    log->setOrigin(util::Log::ORIGIN_NATIVE);
    log->setConsoleLevel(8);
    log->setFlags(util::Log::FLAG_MICROS | util::Log::FLAG_PID | util::Log::FLAG_TID);
    return log.release();
}

void LogCreatorImpl::openLog(util::Log& log) {
    if (!directory_.isEmpty()) {
        log.setFile(false, directory_ + "/" + name_ + ".log", sizeLimit_, false, true);
    }
    log.setFileLevel(fileLevel_);
    log.setConsoleLevel(consoleLevel_);
}

void LogCreatorImpl::readSettings(const config::ConfigNode* source, const util::String& agentPath,
                                  util::String& directory) {
    const config::ConfigNode* size = setting(source, "logfilesize");
    sizeLimit_ = size != nullptr ? size->getSizeValue(DEFAULT_SIZE) : DEFAULT_SIZE;
    // A smaller configured size is raised, so 1000 becomes 65536.
    if (sizeLimit_ < MINIMUM_SIZE) sizeLimit_ = MINIMUM_SIZE;
    const config::ConfigNode* level = setting(source, "loglevel");
    fileLevel_ = level != nullptr ? level->getLogLevelValue(4) : 4;
    const config::ConfigNode* path = setting(source, "logfilepath");
    // An empty logfilepath counts as absent.
    directory_ = path != nullptr && !path->getValue().isEmpty() ? path->getValue() : logDirectoryBeside(agentPath);
    const config::ConfigNode* console = setting(source, "consoleloglevel");
    consoleLevel_ = console != nullptr ? console->getLogLevelValue(8) : 8;
    directory = directory_;
    configured_ = true;
}

}  // namespace agent::wsmaster
