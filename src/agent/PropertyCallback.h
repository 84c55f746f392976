// A callback that receives the custom properties the collector sends for one name.
#pragma once

#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace agent {

class CustomSensorProperty;

// Called on the controller thread with the property name, the received properties (owned by the
// caller, valid for the call only) and the context given at registration.
using PropertyCallbackFunction = void (*)(const util::String& name,
                                          util::TypedLinkedList<CustomSensorProperty>* value,
                                          void* context);

struct PropertyCallback {
    PropertyCallbackFunction function = nullptr;
    void* context = nullptr;
};

}  // namespace agent
