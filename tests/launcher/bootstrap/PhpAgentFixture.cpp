// A stand-in of a PHP agent library: get_module answers a record of its own, which the tests know
// by its name and API number; built with QV_PHP_AGENT_NO_RECORD, it answers none.
#include "platform/host/Zend5.h"

namespace zend = platform::host::zend;

#ifdef QV_PHP_AGENT_NO_RECORD

extern "C" __attribute__((visibility("default"))) zend::zend_module_entry* get_module() { return nullptr; }

#else

namespace {

zend::zend_module_entry record = [] {
    zend::zend_module_entry entry{};
    entry.size = sizeof(zend::zend_module_entry);
    entry.zendApi = 20131226;
    entry.name = "qvphpagent fixture";
    entry.version = "1.2.3";
    entry.buildId = "API20131226,TS";
    return entry;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) zend::zend_module_entry* get_module() { return &record; }

#endif
