// The web-request sensors (curl easy and multi handles, pecl_http's HttpRequest) and the logging
// sensor (Zend_Log and Zend\Log\Logger). Each owns its functors; the registrations point at them.
// Their state (curl header lists and multi batches) belongs to the PHP thread that owns the
// Sensors; the engine calls and events go through the thread's WebThread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "technology/webserver/php/Sensor.h"

namespace technology::php {

// Handles are known by their resource numbers, which the engine does not reuse while a handle
// lives; curl_close and curl_reset forget a handle's header lines.
class CUrlSensor : public OwningSensor {
public:
    struct MultiRecord {
        bool done = false;
        std::set<long> easyHandles;
    };

    CUrlSensor();
    // Request end: every header list and multi record forgotten.
    void endRequest() {
        headerLists.clear();
        multiHandles.clear();
    }

    std::map<long, std::vector<std::string>> headerLists;
    std::map<long, MultiRecord> multiHandles;
};

// file_get_contents, readfile, fopen and file of http and https URLs: the tag goes into the
// call's stream context (the default one, a new one in place of a null argument, or the given
// one) and is taken out of a given context after the call.
class StreamSensor : public OwningSensor {
public:
    StreamSensor();
};
// SoapClient: the tag goes into the client's stream context for __call and __soapCall, with
// tracing switched on for the call when the script had it off; after the call a web-service
// attachment and the request's attachment (status from the call's own response headers).
class SoapClientSensor : public OwningSensor {
public:
    SoapClientSensor();
    // The tag text the last call sent; tracing was switched on by the agent.
    std::string tag;
    bool switchedTraceOn = false;
};

class HttpRequestSensor : public OwningSensor {
public:
    HttpRequestSensor();
};

class LoggingSensor : public OwningSensor {
public:
    LoggingSensor();
};

// pecl_http's name of a request method code ("" for an unknown code).
const char* httpRequestMethodName(long code);

}  // namespace technology::php
