// The index from a (file, class, function) name triple to the merged settings and functors of
// the registrations that match it (one SensorBinding). Four indexes by the parts an entry names:
// function (internal functions), class and function (internal methods), file and function (user
// functions), file, class and function (user methods). At each level a name is found in the
// exact table, then among the starts-with patterns, then among the ends-with patterns, else in
// the catch-all; of several matching patterns the longest wins.
//
// Threads: one Whitelist per PHP thread; it is filled and read by that thread alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "technology/webserver/php/FunctionSignature.h"

namespace technology::php {

class Sensor;
class EnterFunctor;
class ExitFunctor;
class ExceptionFunctor;

struct SensorBinding {
    std::vector<Sensor*> sensors;
    std::vector<EnterFunctor*> enterFunctors;  // run in this order
    std::vector<ExitFunctor*> exitFunctors;
    std::vector<ExceptionFunctor*> exceptionFunctors;
    // From the last registration merged here.
    bool captureAllArguments = false;
    std::set<int32_t> argumentIndices;
    bool captureReturnValue = false;
    bool createsCallNode = true;
    int32_t maskedArgument = -1;
    const char* apiText = "";  // interned in the Whitelist
    uint32_t entryValue = 0;   // of a configured exact function name; 0 otherwise
};

namespace whitelist {

// Patterns compared from their last byte backwards (a tail of another sorts first).
struct FromTheBack {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    }
};

// One level: exact names, starts-with and ends-with patterns, and the catch-all, each leading to
// Next (the binding at the function level, the next level's index above it).
template <typename Next>
struct NameIndex {
    std::unordered_map<std::string, Next> exact;
    std::map<std::string, Next> startsWith;  // in byte order
    std::map<std::string, Next, FromTheBack> endsWith;
    Next catchAll{};
};

using FunctionIndex = NameIndex<std::unique_ptr<SensorBinding>>;
using ClassIndex = NameIndex<FunctionIndex>;
using FileIndex = NameIndex<ClassIndex>;

}  // namespace whitelist

class Whitelist {
public:
    // Merges one entry: settings overwritten, the sensor and the non-null functors appended. A
    // part is present when its name is not empty or its kind is MATCH_ANY; entries without a
    // function are ignored. A later catch-all function entry replaces an earlier one.
    void add(FunctionSignature signature, Sensor* sensor, EnterFunctor* enter, ExitFunctor* exit,
             ExceptionFunctor* exception, const std::string& apiText, uint32_t entryValue);
    // Empties the indexes and the texts; every binding is destroyed.
    void clear();

    // Null when nothing matches.
    const SensorBinding* findFunction(const std::string& function) const;
    const SensorBinding* findMethod(const std::string& className, const std::string& function) const;
    const SensorBinding* findUserFunction(const std::string& file, const std::string& function) const;
    const SensorBinding* findUserMethod(const std::string& file, const std::string& className,
                                        const std::string& function) const;

    // Copied from the configuration by request start.
    bool compileReport = false;
    bool captureSession = false;
    // The catch-all bits of the configured lists it was built from.
    uint32_t catchAllFlags = 0;

private:
    whitelist::FileIndex fileClassFunction_;
    whitelist::ClassIndex fileFunction_;
    whitelist::ClassIndex classFunction_;
    whitelist::FunctionIndex function_;
    std::set<std::string> texts_;
};

}  // namespace technology::php
