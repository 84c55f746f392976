/*
 * Expands the broker function list twice, once to look each name up among the process's global
 * symbols and once to test for null pointers, so a function added to that list is bound and
 * checked without edits here.
 */
#include "technology/wsmb/BrokerFunctions.h"

#include "platform/Module.h"

namespace technology::wsmb {

BrokerFunctions& brokerFunctions() {
    static BrokerFunctions functions;
    return functions;
}

bool bindBrokerFunctions(BrokerFunctions& functions, std::string& missing) {
    missing.clear();
// No separator is written while missing is still empty: absent functions A and B give "A, B".
#define QV_BIND_BROKER_FUNCTION(name, type)                                             \
    functions.name = reinterpret_cast<broker::type>(platform::findGlobalSymbol(#name)); \
    if (functions.name == nullptr) missing += std::string(missing.empty() ? "" : ", ") + #name;
    QV_BROKER_FUNCTIONS(QV_BIND_BROKER_FUNCTION)
#undef QV_BIND_BROKER_FUNCTION
    return missing.empty();
}

bool isBound(const BrokerFunctions& functions) {
    bool bound = true;
#define QV_CHECK_BROKER_FUNCTION(name, type) bound = bound && functions.name != nullptr;
    QV_BROKER_FUNCTIONS(QV_CHECK_BROKER_FUNCTION)
#undef QV_CHECK_BROKER_FUNCTION
    return bound;
}

}  // namespace technology::wsmb
