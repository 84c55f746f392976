/*
 * Runs the base connect and, for the two accepted reasons, passes a fixed table of pseudo methods
 * row by row to the owning agent's registerTransformation. An owner of the wrong type and a
 * refused row end in the same branch, which logs a warning and switches instrumentation off. None
 * of this changes the status that connect returns.
 */
#include "wsmaster/WebserverInstrumentorClient.h"

#include <cstring>

#include "util/ArrayList.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/StringParam.h"
#include "wsmaster/WebserverAgent.h"

namespace agent::wsmaster {

// Row order decides the ids on a fresh agent: row 0 becomes 1 and row 12 becomes 13, the values of
// WEB_REQUEST_METHOD and PROXY_REQUEST_METHOD, so inserting or moving a row shifts the ids after
// it.
const WebserverInstrumentorClient::PseudoMethod WebserverInstrumentorClient::PSEUDO_METHODS[PSEUDO_METHOD_COUNT] = {
    {"Web server", "Web server", "Web request"},
    {"PHP Execution", "", "PHP Execution"},
    {"PHP Exception", "", "Exception"},
    {"PHP include", "", "include"},
    {"PHP include_once", "", "include_once"},
    {"PHP require", "", "require"},
    {"PHP require_once", "", "require_once"},
    {"Log", "Zend_Log", "log"},
    {"Log", "Logger", "log"},
    {"Node.js Execution", "", "Node.js Web Requests"},
    {"Node.js Execution", "", "Node.js Event Loop"},
    {"PHP", "", "__autosensor__"},
    {"Web server", "Web server", "Proxy Request"},
};

namespace {

// The length is strlen's byte count without the terminator, so text must not be null.
util::StringParam utf8(const char* text) {
    return util::StringParam{text, static_cast<int32_t>(std::strlen(text)), util::Connection::CCSID_UTF8};
}

}  // namespace

int32_t WebserverInstrumentorClient::connect(int32_t reason) {
    const int32_t status = INXIInstrumentorClient::connect(reason);
    if (status == 0 && (reason == REASON_FIRST_CONNECT || reason == REASON_RECONNECT)) registerPseudoMethods();
    return status;
}

bool WebserverInstrumentorClient::registerPseudoMethods() {
    // The cast gives null for a missing owner or one of another type; registered then starts false
    // and the loop body does not run.
    auto* agent = dynamic_cast<WebserverAgent*>(getOwner());
    bool registered = agent != nullptr;
    for (int32_t i = 0; registered && i < PSEUDO_METHOD_COUNT; ++i) {
        const PseudoMethod& entry = PSEUDO_METHODS[i];
        const util::StringParam api = utf8(entry.api);
        const util::StringParam className = utf8(entry.className);
        const util::StringParam method = utf8(entry.method);
        util::ArrayList<const util::StringParam*> parameters;
        parameters.add(&api);
        if (agent->registerTransformation(className, method, nullptr, 0, -2, &parameters, nullptr) == -1) {
            registered = false;
            util::Log::logAt(getLog(), util::Log::FINE, "failed to register method (api='%s', class='%s', method='%s')",
                             entry.api, entry.className, entry.method);
        }
    }
    if (!registered) {
        util::Log::logAt(getLog(), util::Log::WARNING, "could not register method(s) => disabling instrumentation");
        if (BaseAgent* owner = getOwner()) owner->setInstrumentationEnabled(REASON_REGISTRATION_FAILED);
    }
    return registered;
}

}  // namespace agent::wsmaster
