/*
 * Merges sensor registrations into nested name tables and finds the one binding that serves a
 * called function. Adding first decides which of file, class and function an entry names, which
 * picks the index, then walks down one level per part, creating slots on the way to the binding it
 * updates. A lookup walks the same levels and tries the next kind of match when an exact or
 * starts-with hit leads to no binding further down. Bindings point at texts interned here, which
 * are kept until everything is cleared.
 */
#include "technology/webserver/php/Whitelist.h"

#include <algorithm>

namespace technology::php {

namespace {

using whitelist::ClassIndex;
using whitelist::FileIndex;
using whitelist::FunctionIndex;
using whitelist::NameIndex;

// Points into the signature that add holds by value, so a Part must not outlive that call.
struct Part {
    const std::string* name;
    uint32_t kind;
};

// The slot of one level that an entry's part selects.
template <typename Next>
Next& slotOf(NameIndex<Next>& index, const Part& part, bool& catchAll) {
    catchAll = false;
    switch (part.kind) {
        case MATCH_EXACT:
            // The subscript creates the slot on first use, so entries with the same name at this
            // level share everything below it.
            return index.exact[*part.name];
        case MATCH_STARTS_WITH:
            // An empty starts-with pattern would fit every name, so it goes to the catch-all
            // instead of the table. Nameless MATCH_ANY parts end up there this way.
            if (!part.name->empty()) return index.startsWith[*part.name];
            break;
        case MATCH_ENDS_WITH:
            return index.endsWith[*part.name];
        default:
            break;
    }
    catchAll = true;
    return index.catchAll;
}

SensorBinding& bindingAt(FunctionIndex& index, const Part& function) {
    bool catchAll = false;
    std::unique_ptr<SensorBinding>& slot = slotOf(index, function, catchAll);
    // A new function-level catch-all destroys the earlier binding, so pointers to it from the find
    // methods must not be kept across add. Exact and pattern slots keep their binding and later
    // entries merge into it.
    if (catchAll || slot == nullptr) slot = std::make_unique<SensorBinding>();
    return *slot;
}
SensorBinding& bindingAt(ClassIndex& index, const Part& upper, const Part& function) {
    // The flag is ignored above the function level: a catch-all class or file keeps its lower
    // tables and gains entries.
    bool catchAll = false;
    return bindingAt(slotOf(index, upper, catchAll), function);
}
SensorBinding& bindingAt(FileIndex& index, const Part& file, const Part& ofClass, const Part& function) {
    bool catchAll = false;
    return bindingAt(slotOf(index, file, catchAll), ofClass, function);
}

// The longest pattern of table that name starts with (ends with, fromTheBack).
template <typename Table>
const typename Table::mapped_type* patternFor(const Table& table, const std::string& name, bool fromTheBack) {
    // Tries the whole name first, then one byte less each time, so the first hit is the longest.
    // With "curl" and "curl_" in the table, "curl_exec" is tried at 9, 8, 7 and 6 bytes and hits
    // "curl_" at 5.
    for (size_t length = name.size() + 1; length-- > 0;) {
        const auto found = table.find(fromTheBack ? name.substr(name.size() - length) : name.substr(0, length));
        if (found != table.end()) return &found->second;
    }
    return nullptr;
}

const SensorBinding* resultOf(const std::unique_ptr<SensorBinding>& binding) { return binding.get(); }

// Declared ahead because below and lookUp call each other, one level deeper each time.
template <typename Next, typename... Rest>
const SensorBinding* lookUp(const NameIndex<Next>& index, const std::string& name, const Rest&... rest);

template <typename Next, typename... Rest>
const SensorBinding* below(const Next& next, const Rest&... rest) {
    // Decided at compile time because next has two types: the binding slot when no names are left,
    // otherwise the index for the next name.
    if constexpr (sizeof...(Rest) == 0) {
        return resultOf(next);
    } else {
        return lookUp(next, rest...);
    }
}

template <typename Next, typename... Rest>
const SensorBinding* lookUp(const NameIndex<Next>& index, const std::string& name, const Rest&... rest) {
    if (!index.exact.empty()) {
        const auto found = index.exact.find(name);
        if (found != index.exact.end()) {
            // A hit counts only if the remaining names match below it. If class "A" is registered
            // exactly with "f" and as a prefix with "g", looking up "A" and "g" fails under the
            // exact entry and goes on to the prefix.
            if (const SensorBinding* binding = below(found->second, rest...)) return binding;
        }
    }
    if (!index.startsWith.empty()) {
        if (const Next* next = patternFor(index.startsWith, name, false)) {
            if (const SensorBinding* binding = below(*next, rest...)) return binding;
        }
    }
    if (!index.endsWith.empty()) {
        // The result below an ends-with match is returned even when null; the catch-all is reached
        // only if no ends-with pattern fits.
        if (const Next* next = patternFor(index.endsWith, name, true)) return below(*next, rest...);
    }
    return below(index.catchAll, rest...);
}

}  // namespace

void Whitelist::add(FunctionSignature signature, Sensor* sensor, EnterFunctor* enter, ExitFunctor* exit,
                    ExceptionFunctor* exception, const std::string& apiText, uint32_t entryValue) {
    Part file{&signature.fileName, signature.fileMatch};
    Part ofClass{&signature.className, signature.classMatch};
    Part function{&signature.functionName, signature.functionMatch};
    // Also rewrites MATCH_ANY to a starts-with match. A nameless class of that kind therefore
    // counts as present and puts the entry in the method index, not among the plain functions.
    const auto present = [](Part& part) {
        if (part.kind == MATCH_ANY) {
            part.kind = MATCH_STARTS_WITH;
            return true;
        }
        return !part.name->empty();
    };
    const bool hasFile = present(file);
    const bool hasClass = present(ofClass);
    if (!present(function)) return;
    SensorBinding* binding = nullptr;
    if (hasFile && hasClass) {
        binding = &bindingAt(fileClassFunction_, file, ofClass, function);
    } else if (hasFile) {
        binding = &bindingAt(fileFunction_, file, function);
    } else if (hasClass) {
        binding = &bindingAt(classFunction_, ofClass, function);
    } else {
        binding = &bindingAt(function_, function);
    }
    binding->captureAllArguments = signature.captureAllArguments;
    binding->argumentIndices = signature.argumentIndices;
    binding->captureReturnValue = signature.captureReturnValue;
    binding->createsCallNode = signature.createsCallNode;
    binding->maskedArgument = signature.maskedArgument;
    binding->entryValue = !hasFile && !hasClass && function.kind == MATCH_EXACT ? entryValue : 0;
    // Set nodes do not move on later inserts, so the pointer holds until clear, and equal texts
    // share one copy.
    binding->apiText = texts_.insert(apiText).first->c_str();
    binding->sensors.push_back(sensor);
    if (enter != nullptr) binding->enterFunctors.push_back(enter);
    if (exit != nullptr) binding->exitFunctors.push_back(exit);
    if (exception != nullptr) binding->exceptionFunctors.push_back(exception);
}

// Pointers from the find methods are invalid afterwards. The public switches and catchAllFlags
// keep their values.
void Whitelist::clear() {
    fileClassFunction_ = {};
    fileFunction_ = {};
    classFunction_ = {};
    function_ = {};
    texts_.clear();
}

const SensorBinding* Whitelist::findFunction(const std::string& function) const { return lookUp(function_, function); }

const SensorBinding* Whitelist::findMethod(const std::string& className, const std::string& function) const {
    return lookUp(classFunction_, className, function);
}

const SensorBinding* Whitelist::findUserFunction(const std::string& file, const std::string& function) const {
    return lookUp(fileFunction_, file, function);
}

const SensorBinding* Whitelist::findUserMethod(const std::string& file, const std::string& className,
                                               const std::string& function) const {
    return lookUp(fileClassFunction_, file, className, function);
}

}  // namespace technology::php
