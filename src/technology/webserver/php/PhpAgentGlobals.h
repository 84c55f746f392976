// The extension's per-thread state (thread-safe builds: one per engine thread, through the
// engine's resource id; others: one for the process). The sensors, whitelists, event sender,
// autosensor stack, tag, crash handler and op-array cache join it with the request tracing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "technology/webserver/php/PhpCustomCrashHandler.h"

namespace agent {
class Attachment;
}
namespace technology::ws {
class SubAgentCore;
}

namespace technology::php {

class CallEngine;
class OpArrayCache;
class PhpCallEvents;
class PhpEventSender;
class PhpTag;
class SampledStack;
class SenderPoolEvents;
class Sensors;
class Whitelist;
struct DatabaseThread;
struct SensorThread;

// The thread's request objects, made at its first request; a copy of the globals starts without
// them (module start-up's copy is the defaults of later threads).
struct PhpRequestObjects {
    PhpRequestObjects();
    ~PhpRequestObjects();
    PhpRequestObjects(const PhpRequestObjects&);
    PhpRequestObjects& operator=(const PhpRequestObjects&);

    std::unique_ptr<PhpEventSender> sender;
    std::unique_ptr<PhpTag> tag;
    // The traced functions of the configuration.
    std::unique_ptr<Whitelist> whitelist;
    std::unique_ptr<Whitelist> unitTestWhitelist;
    std::unique_ptr<Sensors> sensors;
    // The replaced internal calls' state, with the engine and the event sink it uses.
    std::unique_ptr<CallEngine> callEngine;
    std::unique_ptr<PhpCallEvents> callEvents;
    std::unique_ptr<SensorThread> sensorThread;
    // The database sensors' connections and statements, their pool events through the sender.
    std::unique_ptr<DatabaseThread> databaseThread;
    std::unique_ptr<SenderPoolEvents> poolEvents;
    // The execute hook's records of op arrays.
    std::unique_ptr<OpArrayCache> opArrayCache;
};

struct PhpAgentGlobals {
    static constexpr int32_t APACHE_NOT_GIVEN = 'n';
    static constexpr int32_t NOT_APACHE = 'x';
    static constexpr int32_t MODE_NORMAL = 0;
    static constexpr int32_t MODE_UNIT_TEST = 2;
    static constexpr int32_t MODE_TEST_RUNNING = 4;

    bool active = false;
    bool requestStarted = false;
    int32_t rootCallId = 0;
    bool isFpm = false;
    bool isCgi = false;
    bool cliDisabled = false;
    bool useAgentForCmdLine = false;
    bool exceptionPending = false;
    bool firstRequest = true;
    bool reportErrors = false;
    std::string pendingException;
    std::string tauuid;
    int32_t apacheVersion = APACHE_NOT_GIVEN;
    std::string documentRoot;
    bool captureIncludes = false;
    bool memoryFatal = false;
    bool sessionCaptured = false;
    int32_t memoryAtStart = 0;
    int32_t mode = MODE_NORMAL;
    ws::SubAgentCore* core = nullptr;
    // The slot of the op array's reserved pointers that the execute hook's cache uses.
    int32_t opcacheIndex = 3;
    // An encoder loader owns the op arrays (or the debug flag says so): no records in them.
    bool suppressOpcodeManipulation = false;
    uint32_t configRevision = 0;
    uint32_t configStamp = 0;
    // The module-start thread's is the sub-agent core's.
    PhpCustomCrashHandler crashHandler;
    // Attached to the root exit when set (the session capture's).
    agent::Attachment* requestAttachment = nullptr;
    // The request's sampled call stack (none while sampling is off), registered in the
    // process's autosensor factory from request start to request end.
    SampledStack* autosensor = nullptr;
    // Those of the thread's traced functions, taken at every traced request start.
    uint32_t catchAllFlags = 0;
    PhpRequestObjects request;
};

}  // namespace technology::php
