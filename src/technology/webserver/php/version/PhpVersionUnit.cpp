// The unit of one build: compiled once per deliverable with QV_PHP_VERSION (53 to 56) and
// QV_ZEND_ZTS, it names the build's row and holds the execute hook in its engine version's form,
// with the saved previous hook exported under the build's name.
#include "technology/webserver/php/EngineHooks.h"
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

// The execute hook traces the call (EngineHooks) around the engine's own execution of it.
#if QV_PHP_VERSION >= 55
using Argument = zend::zend_execute_data;
using Hook = zend::ExecuteExHook;
#else
using Argument = zend::zend_op_array;
using Hook = zend::ExecuteHook;
#endif
void previousExecute(void* argument QV_ZEND_TS_PARAM) {
    if (QV_SAVED_EXECUTE != nullptr) QV_SAVED_EXECUTE(static_cast<Argument*>(argument) QV_ZEND_TS_ARG);
}
void executeHook(Argument* argument QV_ZEND_TS_PARAM) {
    technology::php::runExecuteHook(argument, &previousExecute QV_ZEND_TS_ARG);
}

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
