// The broker's functions as the agent calls them: one table, bound by name in the process once
// the broker has loaded the user exit.
//
// Threads: bound by bipInitializeUserExits before any callback is registered; read by every
// thread afterwards.
#pragma once

#include <string>

#include "platform/host/Broker.h"

namespace technology::wsmb {

namespace broker = platform::host::broker;

struct BrokerFunctions {
#define QV_BROKER_FUNCTION_FIELD(name, type) broker::type name = nullptr;
    QV_BROKER_FUNCTIONS(QV_BROKER_FUNCTION_FIELD)
#undef QV_BROKER_FUNCTION_FIELD
};

// The process's table.
BrokerFunctions& brokerFunctions();

// Binds every function of the table; false when one or more are missing, their names in
// missing (separated by ", "; the found ones stay bound).
bool bindBrokerFunctions(BrokerFunctions& functions, std::string& missing);

// True when every function of the table is bound.
bool isBound(const BrokerFunctions& functions);

}  // namespace technology::wsmb
