/*
 * Supplies the C functions behind the native kit's function tables and writes their addresses into
 * a table of the requested version. A call through a table turns its handle into an SDKAgent, then
 * runs the matching SDKAgent, SDKMethodEvents or SDKTagOperations call inside an entry guard, so
 * that C++ exceptions do not reach the C caller. Short forms measure their strings and pass them
 * to the explicit forms. The fill helpers build on one another, and the static assertions at the
 * end tie the struct layouts to the published sizes.
 */
#include "technology/sdk/SDKFunctionTable.h"

#include <cstring>

#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKMethodEvents.h"
#include "technology/sdk/SDKTagOperations.h"
#include "util/EntryGuard.h"

namespace technology {
namespace sdk {

namespace {

// Charset id that the short entry points attach to their strings; the explicit ones take the
// charset from the caller.
constexpr uint16_t ASCII = 367;

// Null counts as length 0, so optional strings can be passed on unchecked. Longer text is capped
// at INT32_MAX, because a plain cast from size_t could turn negative.
int32_t lengthOf(const char* text) {
    if (text == nullptr) return 0;
    const size_t length = strlen(text);
    return length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
}

constexpr const char* SOURCE = "src\\technology\\sdk\\SDKFunctionTable";

// Runs an operation for a non-null handle; fallback for a null handle or an escaped exception
// (logged to the agent's log by the entry guard).
template <typename R, typename F>
R guarded(const char* name, int line, NxiAgentHandle handle, R fallback, F&& operation) noexcept {
    // Resolved before the guard starts, so agentOf must not throw: an exception here would leave a
    // noexcept function and terminate the process.
    SDKAgent* agent = SDKFunctionTable::agentOf(handle);
    if (agent == nullptr) return fallback;
    // The operation runs synchronously, which is why the callers' lambdas may capture their
    // arguments by reference. The agent's log is passed as a callable, not as a ready pointer.
    return util::guardEntry<R>(
        {name, SOURCE, line}, [agent] { return agent->getLog(); }, fallback, [&] { return operation(*agent); });
}

// Counterpart of guarded for operations without a result: a null handle makes the call do nothing,
// and there is no fallback value to report a failure.
template <typename F>
void guardedVoid(const char* name, int line, NxiAgentHandle handle, F&& operation) noexcept {
    SDKAgent* agent = SDKFunctionTable::agentOf(handle);
    if (agent == nullptr) return;
    util::guardEntry(
        {name, SOURCE, line}, [agent] { return agent->getLog(); }, [&] { operation(*agent); });
}

// Method registry.

int32_t getMethodIdExplicitArtificial(NxiAgentHandle h, const char* name, int32_t nameLength, uint16_t nameCharset,
                                      const char* source, int32_t sourceLength, uint16_t sourceCharset, int32_t line,
                                      const char* api, int32_t apiLength, uint16_t apiCharset, int32_t artificial) {
    // The four method-id entry points all end here, so an exception is logged under this
    // function's name, whichever one was called. __func__ and __LINE__ are evaluated outside the
    // lambda; inside it, __func__ would name the lambda's call operator. The result is -1 for a
    // null handle or an escaped exception.
    return guarded(__func__, __LINE__, h, -1, [&](SDKAgent& a) {
        return a.getMethodId(name, nameLength, nameCharset, source, sourceLength, sourceCharset, line, api, apiLength,
                             apiCharset, artificial);
    });
}

// Same as the artificial form with the flag fixed at 0, for the 4.0.0 table, whose signature has
// no such parameter.
int32_t getMethodIdExplicit(NxiAgentHandle h, const char* name, int32_t nameLength, uint16_t nameCharset,
                            const char* source, int32_t sourceLength, uint16_t sourceCharset, int32_t line,
                            const char* api, int32_t apiLength, uint16_t apiCharset) {
    return getMethodIdExplicitArtificial(h, name, nameLength, nameCharset, source, sourceLength, sourceCharset, line,
                                         api, apiLength, apiCharset, 0);
}

// Measures the three strings and marks them all as ASCII. For name "run", source "a.c" and a null
// api, the explicit form receives lengths 3, 3 and 0.
int32_t getMethodIdArtificial(NxiAgentHandle h, const char* name, const char* source, int32_t line, const char* api,
                              int32_t artificial) {
    return getMethodIdExplicitArtificial(h, name, lengthOf(name), ASCII, source, lengthOf(source), ASCII, line, api,
                                         lengthOf(api), ASCII, artificial);
}

// Shortest form, used by the 3.x and 4.0.0 tables; it adds artificial 0 and leaves measuring the
// strings to getMethodIdArtificial.
int32_t getMethodId(NxiAgentHandle h, const char* name, const char* source, int32_t line, const char* api) {
    return getMethodIdArtificial(h, name, source, line, api, 0);
}

// Method events.

// The pair of every traced call: the events catch everything themselves (noexcept), so their
// guards cost nothing.
int32_t getSerialNo(NxiAgentHandle h, int32_t methodId, int32_t startRootPath) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent& a) { return SDKMethodEvents::getSerialNo(a, methodId, startRootPath); });
}

// A null handle gives -1 here and in getSerialNo, and exitMethod ignores one, so a caller without
// an agent can run the whole sequence with no effect.
int32_t enter(NxiAgentHandle h, int32_t methodId, int32_t serialNo) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent& a) { return SDKMethodEvents::enter(a, methodId, serialNo); });
}

void exitMethod(NxiAgentHandle h, int32_t methodId, int32_t serialNo) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) { SDKMethodEvents::exit(a, methodId, serialNo); });
}

// The message goes on as a bare pointer, with neither length nor charset, unlike the text of
// exceptionThrowExplicit.
void exitException(NxiAgentHandle h, int32_t methodId, int32_t serialNo, const char* message) {
    guardedVoid(__func__, __LINE__, h,
                [&](SDKAgent& a) { SDKMethodEvents::exitException(a, methodId, serialNo, message); });
}

void exitTestNode(NxiAgentHandle h, int32_t methodId, int32_t serialNo, const char* first, const char* second,
                  const char* third) {
    guardedVoid(__func__, __LINE__, h,
                [&](SDKAgent& a) { SDKMethodEvents::exitTestNode(a, methodId, serialNo, first, second, third); });
}

// Used by the 4.x and 6.x tables. The 3.x tables have captureVersion3 in the same slot name; both
// take an NxiValue pointer, so the compiler would not notice if the two were swapped.
void capture(NxiAgentHandle h, int32_t serialNo, const NxiValue* value) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) { SDKMethodEvents::capture(a, serialNo, value); });
}

void captureVersion3(NxiAgentHandle h, int32_t serialNo, const NxiValue* value) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) { SDKMethodEvents::captureVersion3(a, serialNo, value); });
}

void exceptionThrowExplicit(NxiAgentHandle h, int32_t methodId, const char* message, int32_t messageLength,
                            uint16_t messageCharset, const char* throwableClass, int32_t classLength,
                            uint16_t classCharset) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) {
        SDKMethodEvents::exceptionThrow(a, methodId, message, messageLength, messageCharset, throwableClass,
                                        classLength, classCharset);
    });
}

// Both strings are measured up to their terminator, so text with embedded zero bytes or another
// charset has to go through the explicit form.
void exceptionThrow(NxiAgentHandle h, int32_t methodId, const char* message, const char* throwableClass) {
    exceptionThrowExplicit(h, methodId, message, lengthOf(message), ASCII, throwableClass, lengthOf(throwableClass),
                           ASCII);
}

void customLogExplicit(NxiAgentHandle h, int32_t methodId, const char* message, int32_t messageLength,
                       uint16_t messageCharset, int32_t level, const char* loggerName, int32_t nameLength,
                       uint16_t nameCharset) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) {
        SDKMethodEvents::customLog(a, methodId, message, messageLength, messageCharset, level, loggerName, nameLength,
                                   nameCharset);
    });
}

// Only the two strings gain a length and a charset; the level passes through unchanged. A null
// loggerName arrives as null with length 0.
void customLog(NxiAgentHandle h, int32_t methodId, const char* message, int32_t level, const char* loggerName) {
    customLogExplicit(h, methodId, message, lengthOf(message), ASCII, level, loggerName, lengthOf(loggerName), ASCII);
}

void logMessage(NxiAgentHandle h, const char* message, int32_t level) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) { SDKMethodEvents::log(a, message, level); });
}

// Tag operations.

void linkClientChainlet(NxiAgentHandle h, int32_t synchronous, const unsigned char* tag) {
    guardedVoid(__func__, __LINE__, h, [&](SDKAgent& a) { SDKTagOperations::linkClientChainlet(a, synchronous, tag); });
}

void linkClientChainletFromString(NxiAgentHandle h, int32_t synchronous, const char* tag) {
    guardedVoid(__func__, __LINE__, h,
                [&](SDKAgent& a) { SDKTagOperations::linkClientChainletFromString(a, synchronous, tag); });
}

// The custom tag is raw bytes with an explicit length, so it may contain zeros; the string variant
// above takes no length.
void linkClientChainletByCustomTag(NxiAgentHandle h, int32_t synchronous, const unsigned char* bytes, uint64_t length) {
    guardedVoid(__func__, __LINE__, h,
                [&](SDKAgent& a) { SDKTagOperations::linkClientChainletByCustomTag(a, synchronous, bytes, length); });
}

// The -1 supplied here covers only a null handle or an escaped exception; other results come from
// SDKTagOperations unchanged.
int32_t getTag(NxiAgentHandle h, unsigned char* buffer, uint64_t size) {
    return guarded(__func__, __LINE__, h, -1, [&](SDKAgent& a) { return SDKTagOperations::getTag(a, buffer, size); });
}

int32_t setTag(NxiAgentHandle h, const unsigned char* tag) {
    return guarded(__func__, __LINE__, h, -1, [&](SDKAgent& a) { return SDKTagOperations::setTag(a, tag); });
}

int32_t getTagAsString(NxiAgentHandle h, char* buffer, uint64_t size) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent& a) { return SDKTagOperations::getTagAsString(a, buffer, size); });
}

int32_t setTagFromString(NxiAgentHandle h, const char* tag) {
    return guarded(__func__, __LINE__, h, -1, [&](SDKAgent& a) { return SDKTagOperations::setTagFromString(a, tag); });
}

int32_t setCustomTag(NxiAgentHandle h, const unsigned char* bytes, uint64_t length) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent& a) { return SDKTagOperations::setCustomTag(a, bytes, length); });
}

// The size does not depend on the agent, yet the handle is still checked: a null one gives -1, not
// the size.
int32_t getTagSize(NxiAgentHandle h) {
    return guarded(__func__, __LINE__, h, -1, [](SDKAgent&) { return SDKTagOperations::getTagSize(); });
}

void startServerChainlet(NxiAgentHandle h) {
    guardedVoid(__func__, __LINE__, h, [](SDKAgent& a) { SDKTagOperations::startServerChainlet(a); });
}

void endServerChainlet(NxiAgentHandle h) {
    guardedVoid(__func__, __LINE__, h, [](SDKAgent& a) { SDKTagOperations::endServerChainlet(a); });
}

// The conversion does not use the agent, but it still needs a valid handle, and the guard logs
// through that agent. The same holds for stringToTag.
int32_t tagToString(NxiAgentHandle h, const unsigned char* tag, char* buffer, uint64_t size) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent&) { return SDKTagOperations::tagToString(tag, buffer, size); });
}

int32_t stringToTag(NxiAgentHandle h, const char* tag, unsigned char* buffer, uint64_t size) {
    return guarded(__func__, __LINE__, h, -1,
                   [&](SDKAgent&) { return SDKTagOperations::stringToTag(tag, buffer, size); });
}

// Three outcomes are possible for the caller: the answer of SDKTagOperations, or -1 when the
// handle is null or an exception escaped.
int32_t isTagValid(NxiAgentHandle h, const unsigned char* tag) {
    return guarded(__func__, __LINE__, h, -1, [&](SDKAgent& a) { return SDKTagOperations::isTagValid(a, tag); });
}

// Slots 3-19 of both 3.x tables.
template <typename Table>
void fillVersion3(Table* t) {
    // A template, because the two 3.x tables are separate struct types that share these member
    // names. It sets 17 slots; the ones before slot 3 are not touched by this helper.
    t->get_method_id = &getMethodId;
    t->get_serial_no = &getSerialNo;
    t->enter = &enter;
    t->exit = &exitMethod;
    // The 3.x tables need their own capture function; the later tables use capture.
    t->capture = &captureVersion3;
    t->exception_throw = &exceptionThrow;
    t->custom_log = &customLog;
    t->link_client_chainlet = &linkClientChainlet;
    t->link_client_chainlet_from_string = &linkClientChainletFromString;
    t->get_tag_as_string = &getTagAsString;
    t->set_tag_from_string = &setTagFromString;
    t->get_tag = &getTag;
    t->set_tag = &setTag;
    t->start_server_chainlet = &startServerChainlet;
    t->end_server_chainlet = &endServerChainlet;
    t->tag_to_string = &tagToString;
    t->string_to_tag = &stringToTag;
}

// Slots 5-26 of the 4.x and 6.x tables.
template <typename Table>
void fillVersion4(Table* t) {
    // Sets the 22 slots that are alike in the 4.x and 6.x tables. The two method-id slots are left
    // to the callers, because their signatures gained the artificial flag after 4.0.0.
    t->get_serial_no = &getSerialNo;
    t->enter = &enter;
    t->exit = &exitMethod;
    t->capture = &capture;
    t->exception_throw = &exceptionThrow;
    t->exception_throw_explicit = &exceptionThrowExplicit;
    t->custom_log = &customLog;
    t->custom_log_explicit = &customLogExplicit;
    t->link_client_chainlet = &linkClientChainlet;
    t->link_client_chainlet_from_string = &linkClientChainletFromString;
    t->link_client_chainlet_by_customtag = &linkClientChainletByCustomTag;
    t->get_tag_as_string = &getTagAsString;
    t->set_tag_from_string = &setTagFromString;
    t->set_customtag = &setCustomTag;
    t->get_tag = &getTag;
    t->set_tag = &setTag;
    t->get_tag_size = &getTagSize;
    t->start_server_chainlet = &startServerChainlet;
    t->end_server_chainlet = &endServerChainlet;
    t->tag_to_string = &tagToString;
    t->string_to_tag = &stringToTag;
    t->is_tag_valid = &isTagValid;
}

// Slots 3, 4, 27 and 28 of 0x40100 and 0x60300.
template <typename Table>
void fillVersion41(Table* t) {
    // From 4.1.0 on, both method-id slots take the artificial flag. The assignments are
    // type-checked against the slot, so putting the shorter functions here would not compile.
    t->get_method_id = &getMethodIdArtificial;
    t->get_method_id_explicit = &getMethodIdExplicitArtificial;
    fillVersion4(t);
    // Together with the two method-id slots and the 22 from fillVersion4, these two bring the
    // total to 26.
    t->log = &logMessage;
    t->exit_exception = &exitException;
}

}  // namespace

// Gives the number of bytes a table of this version occupies, or 0 for a version that fill would
// also refuse. A new version has to be added to both switches, or one would accept what the other
// rejects.
uint64_t SDKFunctionTable::getTableSize(int32_t version) {
    switch (version) {
        case NXI_VERSION_30005:
            return NXI_TABLE_SIZE_30005;
        case NXI_VERSION_30006:
            return NXI_TABLE_SIZE_30006;
        case NXI_VERSION_40000:
            return NXI_TABLE_SIZE_40000;
        case NXI_VERSION_40100:
            return NXI_TABLE_SIZE_40100;
        case NXI_VERSION_60300:
            return NXI_TABLE_SIZE_60300;
        default:
            return 0;
    }
}

// Writes the entry points for one version and returns false, with the table untouched, for null or
// an unknown version. The memory must hold at least getTableSize(version) bytes, because the
// pointer is cast to that version's struct and written without a size check. Only function slots
// are set, so whatever precedes them is up to the caller.
bool SDKFunctionTable::fill(NxiFunctionTable* table, int32_t version) {
    if (table == nullptr) return false;
    switch (version) {
        case NXI_VERSION_30005:
            fillVersion3(reinterpret_cast<NxiFunctionTable30005*>(table));
            return true;
        case NXI_VERSION_30006: {
            NxiFunctionTable30006* t = reinterpret_cast<NxiFunctionTable30006*>(table);
            // The one slot that 3.0.6 has beyond 3.0.5, making 18; it is set here because the
            // shared helper must also compile for the smaller struct.
            t->is_tag_valid = &isTagValid;
            fillVersion3(t);
            return true;
        }
        case NXI_VERSION_40000: {
            NxiFunctionTable40000* t = reinterpret_cast<NxiFunctionTable40000*>(table);
            // 4.0.0 takes the method-id functions without the artificial flag, so it cannot go
            // through fillVersion41. With fillVersion4 it gets 24 slots.
            t->get_method_id = &getMethodId;
            t->get_method_id_explicit = &getMethodIdExplicit;
            fillVersion4(t);
            return true;
        }
        case NXI_VERSION_40100:
            fillVersion41(reinterpret_cast<NxiFunctionTable40100*>(table));
            return true;
        case NXI_VERSION_60300: {
            NxiFunctionTable60300* t = reinterpret_cast<NxiFunctionTable60300*>(table);
            // Exists only in the 6.3.0 table. Added to the 26 slots of fillVersion41 it makes 27.
            t->exit_test_node = &exitTestNode;
            fillVersion41(t);
            return true;
        }
        default:
            return false;
    }
}

// These checks stop the build if a member, its type or the padding changes a struct's size.
// Without them getTableSize could report fewer bytes than fill writes. They compare sizes only, so
// two swapped members of equal size would go unnoticed.
static_assert(sizeof(NxiFunctionTable30005) == NXI_TABLE_SIZE_30005, "3.0.5 table size");
static_assert(sizeof(NxiFunctionTable30006) == NXI_TABLE_SIZE_30006, "3.0.6 table size");
static_assert(sizeof(NxiFunctionTable40000) == NXI_TABLE_SIZE_40000, "4.0.0 table size");
static_assert(sizeof(NxiFunctionTable40100) == NXI_TABLE_SIZE_40100, "4.1.0 table size");
static_assert(sizeof(NxiFunctionTable60300) == NXI_TABLE_SIZE_60300, "6.3.0 table size");
// Callers pass NxiValue records by pointer to both capture functions, so the kit and its callers
// must agree on this layout as well.
static_assert(sizeof(NxiValue) == 24, "value record size");

}  // namespace sdk
}  // namespace technology
