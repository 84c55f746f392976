// A sensor: a list of registrations, each a function or method signature with up to three
// functors, run before an instrumented call (enter), after it (exit) and when a user function
// ends with an exception. The sensor owns its functor objects; registrations only point to them.
//
// Threads: sensors and their functors belong to one PHP thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host/Zend5.h"
#include "technology/webserver/php/FunctionSignature.h"
#include "util/ArrayList.h"

namespace agent {
class Attachment;
}

namespace technology::php {

namespace zend = platform::host::zend;

// The engine's thread context (null in the non-thread-safe builds).
using ThreadContext = void***;
// The attachments of one call, created on first use.
using AttachmentList = util::ArrayList<agent::Attachment*>;

// The call's arguments are read from its argument area: argument i of n is the (n - i)-th value
// below the slot that holds the count (see argumentAt).
class EnterFunctor {
public:
    virtual ~EnterFunctor() = default;
    // attachment: set to an attachment for the call (added to its list); apiName and
    // createsCallNode may be changed for the call.
    virtual void enter(agent::Attachment** attachment, const zend::zend_function* function, void** arguments,
                       int* argumentCount, const char** apiName, unsigned char* createsCallNode,
                       zend::zend_execute_data* executeData, ThreadContext context) = 0;
};

class ExitFunctor {
public:
    virtual ~ExitFunctor() = default;
    // attachments: created by the caller when null (on first use).
    virtual void exit(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
                      int* argumentCount, zend::zval* returnValue, zend::zend_execute_data* executeData,
                      ThreadContext context) = 0;
};

// An enter or exit functor that works on the state of the sensor that registers it.
template <class Functor, class Owner>
class OwnedFunctor : public Functor {
public:
    explicit OwnedFunctor(Owner& sensor) : sensor_(sensor) {}

protected:
    Owner& sensor_;
};

class ExceptionFunctor {
public:
    virtual ~ExceptionFunctor() = default;
    virtual void exception(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
                           int* argumentCount, zend::zend_execute_data* executeData, ThreadContext context) = 0;
};

struct SensorRegistration {
    FunctionSignature signature;
    EnterFunctor* enter = nullptr;
    ExitFunctor* exit = nullptr;
    ExceptionFunctor* exception = nullptr;
};

class Sensor {
public:
    virtual ~Sensor() = default;
    // The sensor became active (or stopped being active).
    virtual void enable() {}
    virtual void disable() {}
    virtual const std::vector<SensorRegistration>& registrations() const { return registrations_; }

    // Adds one registration (the functors stay the sensor's).
    void addRegistration(FunctionSignature signature, EnterFunctor* enter, ExitFunctor* exit,
                         ExceptionFunctor* exception) {
        registrations_.push_back({std::move(signature), enter, exit, exception});
    }

private:
    std::vector<SensorRegistration> registrations_;
};

// A sensor owning its functor and collection objects, kept for its lifetime (the registrations
// and collections point at them).
class OwningSensor : public Sensor {
protected:
    template <typename T, typename... Args>
    T* own(Args&&... args) {
        T* object = new T(std::forward<Args>(args)...);
        owned_.emplace_back(object, [](void* p) { delete static_cast<T*>(p); });
        return object;
    }

private:
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned_;
};

// The argument at zero-based position of a call with count arguments (null past the count).
inline zend::zval* argumentAt(void** arguments, int count, int position) {
    if (arguments == nullptr || position < 0 || position >= count) return nullptr;
    return static_cast<zend::zval*>(arguments[position - count]);
}

}  // namespace technology::php
