/*
 * Supplies the parts shared by all fragments: clearing is a replace with zero bytes, and
 * unsupported operations end in one severe log line.
 */
#include "technology/webserver/filter/DataFragment.h"

namespace technology::ws::filter {

DataFragment::~DataFragment() {}

void DataFragment::clear() { replace(util::ByteString()); }

void logUnexpectedCall(util::Log* log, const char* className, const char* operation) {
    util::Log::logAt(log, util::Log::SEVERE, "Unexpected call to %s::%s => HTML injection may not work as expected",
                     className, operation);
}

}  // namespace technology::ws::filter
