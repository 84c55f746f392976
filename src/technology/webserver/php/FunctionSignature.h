// What a sensor registration (or a configured function entry) matches, and what it captures.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace technology::php {

// How a name is matched against a signature's text. Any other value matches every name.
enum MatchKind : uint32_t {
    MATCH_EXACT = 1,        // byte-wise equal, case-sensitive
    MATCH_STARTS_WITH = 2,  // an empty text matches every name
    MATCH_ENDS_WITH = 3,
    MATCH_ANY = 4,  // taken as MATCH_STARTS_WITH with an empty text when added to a Whitelist
};

struct FunctionSignature {
    // A plain function.
    explicit FunctionSignature(std::string function) : functionName(std::move(function)) {}
    // A method of a class (both exact).
    FunctionSignature(std::string method, std::string ofClass)
        : functionName(std::move(method)), className(std::move(ofClass)) {}
    // An exact function name with the class and the file by their match kinds.
    FunctionSignature(std::string function, std::string ofClass, uint32_t classKind, std::string file,
                      uint32_t fileKind)
        : functionName(std::move(function)),
          className(std::move(ofClass)),
          classMatch(classKind),
          fileName(std::move(file)),
          fileMatch(fileKind) {}

    std::string functionName;
    uint32_t functionMatch = MATCH_EXACT;
    std::string className;  // empty for a plain function
    uint32_t classMatch = MATCH_EXACT;
    std::string fileName;  // the file defining a user function or method
    uint32_t fileMatch = MATCH_EXACT;
    bool captureAllArguments = false;
    std::set<int32_t> argumentIndices;  // zero-based
    bool captureReturnValue = false;
    bool createsCallNode = true;
    int32_t maskedArgument = -1;  // zero-based; its value is sent as "*****"
};

}  // namespace technology::php
