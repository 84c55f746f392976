/*
 * Builds the texts an agent logs when it starts and writes them in one pass. logStartupBanner
 * first checks the log level, then writes a framed title, the command line from
 * getMaskedCommandLine and aligned rows about the build, the running system and the log's own
 * setup. makeLogFileName stands apart: it just builds a path and opens nothing. The functions work
 * on local values, so calls share nothing but the log and the pool passed in.
 */
#include "agent/StartupInfo.h"

#include <cstdlib>

#include "util/AprPool.h"
#include "util/BuildInfo.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/ProcessCommandLine.h"
#include "util/SecretMasking.h"

namespace agent {

namespace {

// Three buffers of this size are on the stack at once in logStartupBanner, 12 KiB in total.
constexpr std::size_t TEXT_SIZE = 4096;

// A level's name without the padding of util::Log::getLevelName.
util::String levelName(int32_t level) {
    util::String name(util::Log::getLevelName(level));
    return name.trim();
}

}  // namespace

util::String getMaskedCommandLine(apr_pool_t* pool) {
    char* text = nullptr;
    if (util::getProcessCommandLine(pool, &text, nullptr, nullptr) != APR_SUCCESS || text == nullptr) {
        return util::String("unknown");
    }
    util::String masked;
    // text is a malloc buffer that belongs to this function, so it is freed on both ways out, also
    // when building the masked copy throws.
    try {
        masked = util::maskSecrets(text);
    } catch (...) {
        std::free(text);
        throw;
    }
    std::free(text);
    return masked;
}

util::String getOsEditionText() { return util::String("Standard"); }

util::String getOsProductIdText() { return util::String("Unknown"); }

util::String getVirtualMachineNameText() { return util::String("Unknown"); }

util::String makeLogFileName(const util::String& directory, const util::String& agentName) {
    util::String name;
    // For "web[1]" the loop yields "web_1", so directory "/var/log" gives "/var/log/qv_web_1.log";
    // an empty directory gives a path at the root.
    for (int32_t i = 0; i < agentName.length(); ++i) {
        const char c = agentName.c_str()[i];
        if (c == ']') continue;
        name.append(c == '[' ? '_' : c);
    }
    util::String path(directory);
    path.append("/qv_").append(name).append(".log");
    return path;
}

void logStartupBanner(util::Log* log, const char* technology, apr_pool_t* pool) {
    // Leaving here when info is off spares the platform queries below; past this line log is not
    // null.
    if (!util::Log::isLoggable(log, util::Log::INFO)) return;
    util::AprPool scratch(pool, "StartupInfo_pool");

    util::String title;
    title.format("%s%sAgent for %s %s %s, %s", util::BuildInfo::getVendorName(), " ",
                 technology != nullptr ? technology : "", util::BuildInfo::getLegalNotice(),
                 util::BuildInfo::getVendorName(), util::BuildInfo::getVendorUrl());
    // The rule is as long as the title, so the title has to be formatted first.
    util::String rule;
    for (int32_t i = 0; i < title.length(); ++i) rule.append('-');
    log->logText(util::Log::INFO, rule);
    log->logText(util::Log::INFO, title);
    log->logText(util::Log::INFO, rule);

    const int32_t column = STARTUP_TABLE_COLUMN;
    log->logAligned(util::Log::INFO, column, "Version", "%s, build date %s %s, svn rev. %s",
                    util::BuildInfo::getVersionString(), util::BuildInfo::getCompileDate(),
                    util::BuildInfo::getCompileTime(), util::BuildInfo::getChangeNumber());
    // The temporary string lives until the call has returned, so its c_str() stays valid; the rows
    // below rely on the same.
    log->log(util::Log::INFO, "Command line is %s", getMaskedCommandLine(scratch.getPool()).c_str());
    log->logAligned(util::Log::INFO, column, "Build platform", "%s %s %d-bit", util::BuildInfo::getOsName(),
                    util::BuildInfo::getArchitecture(), static_cast<int>(util::BuildInfo::getBitness()));

    char osName[TEXT_SIZE];
    char osVersion[TEXT_SIZE];
    char architecture[TEXT_SIZE];
    util::getOsName(osName, sizeof(osName));
    util::getOsVersion(osVersion, sizeof(osVersion));
    util::getProcessorArchitecture(architecture, sizeof(architecture));
    log->logAligned(util::Log::INFO, column, "Platform", "%s %s %s", osName, osVersion, architecture);

    log->logAligned(util::Log::INFO, column, "OS edition", "%s", getOsEditionText().c_str());
    log->logAligned(util::Log::INFO, column, "OS productId", "%s", getOsProductIdText().c_str());
    log->logAligned(util::Log::INFO, column, "Hyper-V friendly name", "%s", getVirtualMachineNameText().c_str());
    log->logAligned(util::Log::INFO, column, "libc version", "%s", util::getLibcVersion().c_str());
    log->logAligned(util::Log::INFO, column, "CPU", "%s", util::getCpuDescription().c_str());
    log->logAligned(util::Log::INFO, column, "System startup time", "%s", util::getBootTime().c_str());
    log->logAligned(util::Log::INFO, column, "User name", "%s", util::getUserName().c_str());

    if (util::isBootstrapped()) {
        // Zeros, so a part that the query leaves alone prints as 0.
        int32_t parts[4] = {0, 0, 0, 0};
        util::getBootstrapVersion(&parts[0], &parts[1], &parts[2], &parts[3]);
        log->logAligned(util::Log::INFO, column, "Bootstrap version", "%i.%i.%i.%i", static_cast<int>(parts[0]),
                        static_cast<int>(parts[1]), static_cast<int>(parts[2]), static_cast<int>(parts[3]));
    } else {
        // The row is written in both cases; just its level rises to a warning.
        log->logAligned(util::Log::WARNING, column, "Bootstrap version", "%s", "not bootstrapped");
    }

    log->logAligned(util::Log::INFO, column, "Log level console", "%s", levelName(log->getConsoleLevel()).c_str());
    log->logAligned(util::Log::INFO, column, "Log level file", "%s", levelName(log->getFileLevel()).c_str());
    // A file name alone is not enough: with the file level at NONE the row says "disabled"
    // although a name is set.
    const bool fileWanted = log->hasFileName() && log->getFileLevel() != util::Log::NONE;
    log->logAligned(util::Log::INFO, column, "Log file", "%s", fileWanted ? log->getFileName().c_str() : "disabled");
    log->logAligned(util::Log::INFO, column, "APR version", "%s", util::BuildInfo::getAprVersion());
    log->logAligned(util::Log::INFO, column, "OpenSSL version", "%s", util::BuildInfo::getOpenSslVersion());
}

}  // namespace agent
