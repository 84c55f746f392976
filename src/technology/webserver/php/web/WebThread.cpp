/*
 * Gives the web sensors their surroundings during a PHP call: the WebThread of the running thread,
 * a key lookup in PHP arrays, and events and settings reached through the sender. The WebThread
 * pointer is kept per thread, so it has to be set on the thread that runs the sensors and is null
 * until then. Events are dropped when the sender has no writer; otherwise each is followed by
 * newBlock().
 */
#include "technology/webserver/php/web/WebThread.h"

#include <cstring>

#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/web/WebValues.h"

namespace technology::php {

namespace {
thread_local WebThread* currentThread = nullptr;
}

WebThread* currentWebThread() { return currentThread; }
void setCurrentWebThread(WebThread* thread) { currentThread = thread; }

namespace webvalues {

zend::zval* find(const zend::HashTable& table, const char* key, const zend::EngineLayout& layout) {
    // Stored lengths include the terminating zero, so "http" is compared as 5 bytes. Numeric keys
    // have length 0 and cannot match.
    const size_t length = std::strlen(key) + 1;
    for (const zend::Bucket* bucket = table.listHead; bucket != nullptr; bucket = bucket->listNext) {
        if (bucket->keyLength != length) continue;
        const char* stored = zend::bucketKey(bucket, layout);
        if (stored != nullptr && std::memcmp(stored, key, length) == 0) return elementValue(*bucket);
    }
    return nullptr;
}

}  // namespace webvalues

util::String SenderWebEvents::outgoingTagText(int32_t offset) { return php::outgoingTagText(sender_, offset); }

void SenderWebEvents::insertLink(bool multiHandle) {
    PhpEventWriter* writer = sender_.getWriter();
    if (writer == nullptr) return;
    writer->insertLink(multiHandle, sender_.currentTime());
    writer->newBlock();
}

void SenderWebEvents::log(int32_t loggerKind, int32_t priority, const std::string& message, const char* loggerName) {
    PhpEventWriter* writer = sender_.getWriter();
    if (writer == nullptr) return;
    writer->log(loggerKind, priority, message.c_str(), loggerName);
    writer->newBlock();
}

bool SenderWebEvents::capturesPriority(int32_t priority) {
    // A reference of our own: the request's configuration stays while it is read.
    const std::shared_ptr<ws::config::WebserverConfiguration> configuration = sender_.getConfiguration();
    return configuration != nullptr && configuration->phpConfig.loggers.contains(0, priority);
}

int32_t SenderWebEvents::maxCapturedLength() {
    const std::shared_ptr<ws::config::WebserverConfiguration> configuration = sender_.getConfiguration();
    // Without a configuration the answer is -1.
    return configuration != nullptr ? configuration->phpConfig.stringCaptureLength.get() : -1;
}

// Curl's records are keyed by resource numbers, which a later request may use for other handles.
void endWebRequest(Sensors& sensors) { sensors.cUrl.endRequest(); }

}  // namespace technology::php
