#include "technology/webserver/php/PhpCustomCrashHandler.h"

#include <atomic>

#include "util/Log.h"

namespace technology::php {

namespace {

std::atomic<PhpCrashSiteReader> siteReader{nullptr};

}  // namespace

PhpCustomCrashHandler::~PhpCustomCrashHandler() = default;

void PhpCustomCrashHandler::setSiteReader(PhpCrashSiteReader reader) { siteReader.store(reader); }

void PhpCustomCrashHandler::crashed(util::Log* log) {
    if (!util::Log::isLoggable(log, util::Log::SEVERE)) return;
    PhpCrashSite site;
    const PhpCrashSiteReader reader = siteReader.load();
    if (reader != nullptr && reader(site)) {
        site.request[PhpCrashSite::TEXT_SIZE - 1] = '\0';
        site.file[PhpCrashSite::TEXT_SIZE - 1] = '\0';
        util::Log::logAt(log, util::Log::SEVERE, "During request %s PHP crashed. It was processing file %s, line %d.",
                         site.request, site.file, static_cast<int>(site.line));
        return;
    }
    util::Log::logAt(log, util::Log::SEVERE,
                     "During request PHP crashed. It is not possible to get more data because execute_data was NULL.");
}

}  // namespace technology::php
