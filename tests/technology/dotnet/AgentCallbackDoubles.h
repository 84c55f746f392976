// Callbacks of a managed agent that record nothing, for tests that register agents with the
// controller; they free what the controller hands over, as a managed agent does.
#pragma once

#include <cstdint>

#include "platform/host/Clr.h"
#include "technology/dotnet/managed/AgentCallbacks.h"
#include "technology/dotnet/managed/DotNetController.h"

namespace testsupport {

inline void ignoreString(int32_t, int64_t, char* text, char* second) {
    platform::host::clr::CoTaskMemFree(text);
    platform::host::clr::CoTaskMemFree(second);
}
inline void ignoreSensor(int32_t, int64_t, int32_t, char* a, int32_t, char* b, int32_t, char* c, int32_t) {
    platform::host::clr::CoTaskMemFree(a);
    platform::host::clr::CoTaskMemFree(b);
    platform::host::clr::CoTaskMemFree(c);
}
inline void ignoreInt(int32_t, int64_t, int32_t) {}
inline void ignoreLong(int32_t, int64_t, int64_t) {}
inline void ignoreBool(int32_t, int64_t, uint8_t) {}
inline void ignoreInts(int32_t, int32_t, int32_t*) {}
inline void ignoreBlock(int32_t, int32_t, uint8_t*) {}

// The controller tells registrations apart by their functions: each N gets a string callback
// of its own.
template <int N>
void stringOf(int32_t id, int64_t index, char* text, char* second) {
    ignoreString(id, index, text, second);
}

// Registers agent N, with onInt and onBool in place of the ignoring int and bool callbacks.
template <int N>
int32_t registerAgent(technology::dotnet::managed::DotNetController& controller,
                      technology::dotnet::managed::DotNetController::IntCallback onInt = &ignoreInt,
                      technology::dotnet::managed::DotNetController::BoolCallback onBool = &ignoreBool) {
    using F = technology::dotnet::managed::AgentCallbacks::Function;
    F functions[technology::dotnet::managed::AgentCallbacks::COUNT] = {
        reinterpret_cast<F>(&stringOf<N>), reinterpret_cast<F>(&ignoreSensor), reinterpret_cast<F>(onInt),
        reinterpret_cast<F>(&ignoreLong),  reinterpret_cast<F>(onBool),        reinterpret_cast<F>(&ignoreInts),
        reinterpret_cast<F>(&ignoreBlock)};
    return controller.registerCallbacks(functions);
}

}  // namespace testsupport
