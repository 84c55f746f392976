// The session values a request's attachments carry: the configured session variables (all of
// them for "*" or an empty name) from the engine's $_SESSION, each as its text by type.
//
// Threads: on the request's thread.
#pragma once

#include <set>
#include <string>

#include "platform/host/Zend5.h"

namespace agent {
class WebRequestAttachment;
}

namespace technology::php {

namespace zend = platform::host::zend;

struct ValueFormat;

// $_SESSION of the symbol table when it is an array; null otherwise.
const zend::HashTable* sessionTable(const zend::HashTable* symbolTable, const zend::EngineLayout& layout);
// The captured text of a session value.
std::string sessionValueText(const zend::zval& value, const ValueFormat& format);
// Adds (name, text) of every named session variable to attachment; true when one was added.
bool captureSessionValues(agent::WebRequestAttachment& attachment, const zend::HashTable* session,
                          const std::set<std::string>& names, const ValueFormat& format);

}  // namespace technology::php
