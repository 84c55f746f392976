// What a shared library exports and what its linker map allows, for the export tests.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testsupport {

// The names in the global sections of a linker version script.
std::set<std::string> mapGlobalNames(const std::string& mapPath);

// The dynamic symbols a library defines, without version suffixes or absolute (version node)
// symbols; false when nm cannot be run or fails.
bool definedDynamicSymbols(const std::string& library, std::set<std::string>& names);

// The demangled names of every symbol a library or program defines (its whole symbol table);
// false when nm cannot be run or fails.
bool definedSymbols(const std::string& library, std::vector<std::string>& names);

}  // namespace testsupport
