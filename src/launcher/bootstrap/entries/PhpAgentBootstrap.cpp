// The bootstrap as a PHP extension: get_module finds the running engine's version and thread
// safety, loads the PHP agent library built for it through the web-server loader and answers that
// library's own module record. Whatever fails, it answers a record of its own that no engine
// accepts (API number 0), so that PHP starts without the agent and names the failure.
//
// The engine calls get_module once, on its start-up thread; a later call answers the record of
// the first without loading again.
#include <qvbootstrap.h>
#include <memory>
#include <mutex>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "launcher/bootstrap/PhpEntry.h"
#include "platform/host/Zend5.h"
#include "util/Apr.h"
#include "util/BuildInfo.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/NoDestructor.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;
namespace zend = platform::host::zend;

namespace {

constexpr const char* SOURCE = "src\\technology\\webserver\\php\\PhpAgentBootstrap";

constexpr zend::zend_module_entry makeFallbackRecord() {
    zend::zend_module_entry record{};
    record.size = sizeof(zend::zend_module_entry);
    record.name = "qvphpagent (bootstrap failed, see qvagent log for details)";
    record.version = "0.0";
    record.buildId = "";
    return record;
}

// The engine may write into the record it is given.
zend::zend_module_entry fallbackRecord = makeFallbackRecord();

// The process-wide Bootstrap and the record answered, kept for the life of the process (the agent
// library stays loaded).
struct PhpEntry {
    std::mutex mutex;
    std::unique_ptr<Bootstrap> bootstrap;
    zend::zend_module_entry* answered = nullptr;
};
util::NoDestructor<PhpEntry> phpEntry;

zend::zend_module_entry* loadPhpAgent(Bootstrap*& current) {
    launcher::bootstrap::PhpMessages messages;
    const util::String name = launcher::bootstrap::phpAgentLibraryName(messages);
    if (name.isEmpty()) return &fallbackRecord;
    const bool cgi = launcher::bootstrap::runsAsCgi();

    phpEntry->bootstrap.reset(current = new Bootstrap());
    Bootstrap& bootstrap = *current;
    bootstrap.setSharedLog(cgi);
    util::Log& log = bootstrap.getLog();
    launcher::bootstrap::PHPOptionsStringConsumer consumer;

    const util::String version =
        util::isBootstrapped() ? util::getBootstrapVersionString() : util::String(util::BuildInfo::getVersionString());
    apr_status_t status = launcher::bootstrap::setEnvironmentValue("QV_PHP_BOOTSTRAP_VERSION", version);
    if (status != APR_SUCCESS) {
        log.log(util::Log::WARNING, "bootstrap: cannot set QV_PHP_BOOTSTRAP_VERSION: %s",
                util::formatAprError(status).c_str());
    }
    const bool loaded =
        launcher::bootstrap::bootstrapWebserverAgent("qvagent", bootstrap, name.c_str(), name.c_str(), &consumer);
    for (uint64_t i = 0; i < messages.size(); ++i) log.log(util::Log::INFO, "%s", messages.get(i).c_str());
    if (!loaded) return &fallbackRecord;

    zend::GetModuleFunction getModule = nullptr;
    status = bootstrap.getSymbol(getModule, "get_module");
    if (status != APR_SUCCESS) {
        log.log(util::Log::SEVERE, "bootstrap: cannot resolve get_module from %s: %s", name.c_str(),
                bootstrap.getDsoErrorText(status).c_str());
        return &fallbackRecord;
    }
    zend::zend_module_entry* record = getModule();
    if (record == nullptr) {
        log.log(util::Log::SEVERE, "bootstrap: get_module of %s answered no module record", name.c_str());
        return &fallbackRecord;
    }
    return record;
}

}  // namespace

QV_BOOTSTRAP_EXPORT zend::zend_module_entry* get_module() {
    Bootstrap* current = nullptr;
    auto answer = [&current]() -> zend::zend_module_entry* {
        std::lock_guard<std::mutex> guard(phpEntry->mutex);
        if (phpEntry->answered == nullptr) {
            phpEntry->answered = loadPhpAgent(current);
            // The agent logs to its own file from here on.
            if (current != nullptr) current->getLog().closeFile();
        }
        return phpEntry->answered;
    };
    return util::guardEntry<zend::zend_module_entry*>(entrySite("get_module", SOURCE, __LINE__), logOf(current),
                                                      &fallbackRecord, answer);
}
