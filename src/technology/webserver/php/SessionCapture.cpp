/*
 * Copies configured $_SESSION values into an attachment when PHP's session_start returns. The exit
 * functor locates the engine's symbol table, sessionTable picks the $_SESSION array out of it, and
 * captureSessionValues walks that array and adds a key and a text for what matches. The attachment
 * reaches the request's globals only when something was added, and a request that already has one
 * is skipped.
 */
#include "technology/webserver/php/SessionCapture.h"

#include <cstring>
#include <memory>

#include "agent/WebRequestAttachment.h"
#include "technology/webserver/php/ExecutorCalls.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpBuild.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/ValueFormatter.h"

namespace technology::php {

namespace {

// A bucket's data points at a slot that holds the zval pointer, hence the second dereference. Null
// data gives null, which callers must check.
const zend::zval* sessionElement(const zend::Bucket& bucket) {
    return bucket.data == nullptr ? nullptr : *static_cast<zend::zval* const*>(bucket.data);
}

std::string sessionKey(const zend::Bucket& bucket, const zend::EngineLayout& layout) {
    // A keyLength of 0 marks an integer key, held in h. String lengths count the closing zero
    // byte, so "user" has keyLength 5 and 4 bytes are copied.
    if (bucket.keyLength == 0) return std::to_string(bucket.h);
    return std::string(zend::bucketKey(&bucket, layout), bucket.keyLength - 1);
}

}  // namespace

const zend::HashTable* sessionTable(const zend::HashTable* symbolTable, const zend::EngineLayout& layout) {
    if (symbolTable == nullptr) return nullptr;
    for (const zend::Bucket* bucket = symbolTable->listHead; bucket != nullptr; bucket = bucket->listNext) {
        // sizeof counts the closing zero just as keyLength does, so both are 9 for a match.
        // Testing the length first keeps the 8-byte compare inside the key.
        if (bucket->keyLength != sizeof "_SESSION" || std::memcmp(zend::bucketKey(bucket, layout), "_SESSION", 8) != 0) {
            continue;
        }
        const zend::zval* value = sessionElement(*bucket);
        return value != nullptr && value->type == zend::IS_ARRAY ? static_cast<const zend::HashTable*>(value->value.ht)
                                                                  : nullptr;
    }
    return nullptr;
}

// Strings are copied by their stored length, so inner zero bytes survive and format.maxLength is
// not applied. appendValueText, used for the compound types, stops strings at the first zero byte.
std::string sessionValueText(const zend::zval& value, const ValueFormat& format) {
    std::string text;
    switch (value.type) {
        case zend::IS_NULL:
            return "NULL";
        case zend::IS_LONG:
            return std::to_string(value.value.lval);
        case zend::IS_BOOL:
            return value.value.lval != 0 ? "true" : "false";
        case zend::IS_STRING:
            return value.value.str.val == nullptr || value.value.str.len <= 0
                       ? std::string()
                       : std::string(value.value.str.val, static_cast<size_t>(value.value.str.len));
        case zend::IS_DOUBLE:
        case zend::IS_ARRAY:
        case zend::IS_OBJECT:
        case zend::IS_RESOURCE:
            appendValueText(value, text, format.depth, format);
            return text;
        case zend::IS_CONSTANT:
            return "<CONSTANT>";
        case zend::IS_CONSTANT_ARRAY:
            return "<CONSTANT_ARRAY>";
        default:
            return "<UNRECOGNIZED>";
    }
}

bool captureSessionValues(agent::WebRequestAttachment& attachment, const zend::HashTable* session,
                          const std::set<std::string>& names, const ValueFormat& format) {
    bool captured = false;
    if (session == nullptr) return false;
    for (const std::string& name : names) {
        if (name.empty() || name == "*") {
            for (const zend::Bucket* bucket = session->listHead; bucket != nullptr; bucket = bucket->listNext) {
                const zend::zval* value = sessionElement(*bucket);
                if (value == nullptr) continue;
                attachment.addPair(sessionKey(*bucket, *format.layout).c_str(), sessionValueText(*value, format).c_str());
                captured = true;
            }
            continue;
        }
        for (const zend::Bucket* bucket = session->listHead; bucket != nullptr; bucket = bucket->listNext) {
            // Integer keys are passed over here: the name "5" does not match element 5, though a
            // wildcard adds it.
            if (bucket->keyLength == 0 || sessionKey(*bucket, *format.layout) != name) continue;
            if (const zend::zval* value = sessionElement(*bucket)) {
                attachment.addPair(name.c_str(), sessionValueText(*value, format).c_str());
                captured = true;
            }
            // Keys are unique in a hash table, so the search ends at the first match, even one
            // without a value.
            break;
        }
    }
    return captured;
}

PhpSessionSensor::PhpSessionSensor() {
    exit_.sensor = this;
    FunctionSignature signature("session_start");
    signature.createsCallNode = false;
    addRegistration(signature, nullptr, &exit_, nullptr);
}

void PhpSessionSensor::SessionStartExit::exit(AttachmentList**, const zend::zend_function*, void**, int*, zend::zval*,
                                              zend::zend_execute_data*, ThreadContext) {
    if (globals == nullptr || globals->sessionCaptured || globals->requestAttachment != nullptr ||
        !globals->request.sensorThread) {
        return;
    }
    const zend::EngineLayout& layout = zend::engineLayout(thisBuild().version);
    const void* executor = threadExecutorGlobals();
    if (executor == nullptr) return;
    // The symbol table lies inside the executor globals, not behind a pointer, so its address is
    // the base plus an offset that depends on the PHP version.
    const auto* symbols = reinterpret_cast<const zend::HashTable*>(static_cast<const char*>(executor) +
                                                                   layout.executorSymbolTableOffset);
    auto attachment = std::make_unique<agent::WebRequestExitAttachment>(false);
    if (captureSessionValues(*attachment, sessionTable(symbols, layout), sensor->sessionNames,
                             globals->request.sensorThread->format)) {
        // Ownership passes to the globals. When nothing was added, the unique_ptr deletes the
        // attachment and requestAttachment stays null.
        globals->requestAttachment = attachment.release();
    }
}

}  // namespace technology::php
