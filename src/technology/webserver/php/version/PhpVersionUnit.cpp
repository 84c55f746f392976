// The unit of one build: compiled once per deliverable with QV_PHP_VERSION (53 to 56) and
// QV_ZEND_ZTS, it names the build's row and holds the execute hook in its engine version's form,
// with the saved previous hook exported under the build's name.
#include "technology/webserver/php/PhpBuild.h"

#ifndef QV_PHP_VERSION
#error "QV_PHP_VERSION names the engine version of the build"
#endif

namespace zend = platform::host::zend;

namespace {

constexpr zend::EngineVersion VERSION = static_cast<zend::EngineVersion>(QV_PHP_VERSION);
constexpr const technology::php::PhpBuild& BUILD = technology::php::buildOf(VERSION, QV_ZEND_ZTS != 0);
static_assert(zend::engineLayout(VERSION).apiNumber == BUILD.apiNumber, "the build's engine row");

}  // namespace

extern "C" {

#if QV_PHP_VERSION >= 55
__attribute__((visibility("default"))) zend::ExecuteExHook original_zend_execute_ex = nullptr;
#define QV_SAVED_EXECUTE original_zend_execute_ex
#else
__attribute__((visibility("default"))) zend::ExecuteHook original_zend_execute = nullptr;
#define QV_SAVED_EXECUTE original_zend_execute
#endif

}  // extern "C"

namespace technology::php {

namespace {

// Until the request tracing comes, the execute hook hands every call to the engine's.
#if QV_PHP_VERSION >= 55
void executeHook(zend::zend_execute_data* executeData QV_ZEND_TS_PARAM) {
    if (QV_SAVED_EXECUTE != nullptr) QV_SAVED_EXECUTE(executeData QV_ZEND_TS_ARG);
}
using Hook = zend::ExecuteExHook;
#else
void executeHook(zend::zend_op_array* opArray QV_ZEND_TS_PARAM) {
    if (QV_SAVED_EXECUTE != nullptr) QV_SAVED_EXECUTE(opArray QV_ZEND_TS_ARG);
}
using Hook = zend::ExecuteHook;
#endif

}  // namespace

const PhpBuild& thisBuild() { return BUILD; }

bool installExecuteHook(void* engineVariable) {
    if (engineVariable == nullptr) return false;
    Hook* variable = static_cast<Hook*>(engineVariable);
    QV_SAVED_EXECUTE = *variable;
    *variable = &executeHook;
    return true;
}

}  // namespace technology::php
