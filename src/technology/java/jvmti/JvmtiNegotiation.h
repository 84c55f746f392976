// The parts of the JVMTI capability and event negotiation that need no collector: the capability
// table (what is requested when allowed, what is warned about when not), the local restrictions
// of the allowed sets, and the events in the order they are enabled with their messages.
//
// A capability set travels as a 128-bit Bitset of the 16 bytes of jvmtiCapabilities (bit n is
// byte n / 8, mask 1 << (n % 8)); an event set has bit n for JVMTI event number n.
//
// Any thread; nothing here keeps state.
#pragma once

#include <jvmti.h>

#include <cstdint>
#include <functional>

#include "util/Bitset.h"

namespace util {
class Log;
}

namespace technology::java::jvmti::negotiation {

constexpr int32_t SET_BITS = 128;
constexpr int32_t FIRST_EVENT = JVMTI_MIN_EVENT_TYPE_VAL;    // 50 VMInit
constexpr int32_t LAST_EVENT = JVMTI_EVENT_VM_OBJECT_ALLOC;  // 84 VMObjectAlloc
// The class-unloading setting's "no".
constexpr int32_t CLASS_UNLOADING_NO = 0;

// What the local rules look at.
struct LocalRules {
    bool instrumentationEnabled = true;
    bool jdwpOnCommandLine = false;
    int32_t classUnloading = -1;  // tri-state: 1 yes, 0 no, -1 auto
    bool debugException = false;
    bool jvmti11 = true;  // JVMTI 1.1 or later
};

util::Bitset toBitset(const jvmtiCapabilities& capabilities);
// The first 16 bytes of bits (missing bytes clear).
jvmtiCapabilities fromBitset(const util::Bitset& bits);

// The allowed set cut to what the virtual machine can give, then without redefinition, object
// free and collection events while instrumentation is disabled, and without can_suspend when
// jdwp is on the command line.
void restrictAllowed(jvmtiCapabilities& allowed, const jvmtiCapabilities& potential, const LocalRules& rules);
// A "java.vm.version" of the virtual machines whose redefinition is broken (null: false).
bool isBrokenRedefinitionVersion(const char* vmVersion);
// The possessed set with each capability of the table replaced by its allowed bit where the
// table requests it; can_generate_exception_events is added with debugException when the
// virtual machine can give it.
jvmtiCapabilities capabilityRequest(const jvmtiCapabilities& possessed, const jvmtiCapabilities& allowed,
                                    const jvmtiCapabilities& potential, const LocalRules& rules);
// The table's warnings, in table order, for each capability allowed lacks whose warning condition
// holds. betweenHookAndCpuTime runs after the class-hook warning's place and before the thread
// CPU time warning's. A missing can_tag_objects sets rules.classUnloading to 0 before the later
// rows are looked at.
void warnMissingCapabilities(util::Log* log, const jvmtiCapabilities& allowed, LocalRules& rules,
                             const std::function<void()>& betweenHookAndCpuTime);

// Bits 50 to 84.
util::Bitset potentialEvents();
// allowed cut to the potential events, and without the class hook, class load and prepare,
// object free and collection events while instrumentation is disabled.
void restrictAllowedEvents(util::Bitset& allowed, const LocalRules& rules);
// Enables, in table order, each event whose condition holds and that allowed contains (for all
// threads); logs the row's failure or not-allowed text at warning otherwise. Returns the events
// that were enabled.
util::Bitset enableEvents(jvmtiEnv* jvmti, util::Log* log, const util::Bitset& allowed, const LocalRules& rules);

}  // namespace technology::java::jvmti::negotiation
