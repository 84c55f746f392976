#include "technology/java/JavaNatives.h"

namespace technology::java {

namespace {

// The classes in registration order; their methods come with the natives' bodies.
const NativeClassTable NATIVE_CLASSES[] = {
    {"com/quorvanel/diagnostics/agent/EventSenderNative", nullptr, 0, "registerNatives for EventSender ...",
     "Could not register native methods of EventSender (%d)"},
    {"com/quorvanel/diagnostics/agent/EventBuffer", nullptr, 0, "registerNatives for EventBuffer ...",
     "Could not register native methods of EventBuffer (%d)"},
    {"com/quorvanel/diagnostics/agent/BufferManager", nullptr, 0, "registerNatives for BufferManager ...",
     "Could not register native methods of BufferManager (%d)"},
    {"com/quorvanel/diagnostics/agent/AgentNative", nullptr, 0, "registerNatives for AgentNative ...",
     "Could not register native methods of AgentNative (%d)"},
    {"com/quorvanel/diagnostics/agent/introspection/CICSIntrospection", nullptr, 0,
     "registerNatives for CICSIntrospection ...", "Could not register native methods of CICSIntrospection (%d)"},
};

}  // namespace

const NativeClassTable* getNativeClassTables(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof(NATIVE_CLASSES) / sizeof(NATIVE_CLASSES[0]));
    return NATIVE_CLASSES;
}

}  // namespace technology::java
