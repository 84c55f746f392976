/*
 * Collects symbol names from two sources: a linker version script, parsed line by line, and the
 * output of nm, run through popen. Both nm readers add to the caller's container without clearing
 * it, so names read before a failure stay there.
 */
#include "support/base/LibraryExports.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testsupport {

std::set<std::string> mapGlobalNames(const std::string& mapPath) {
    std::ifstream in(mapPath);
    std::set<std::string> names;
    bool global = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "global:") {
            global = true;
        } else if (word == "local:") {
            global = false;
        } else if (global && !word.empty() && word.back() == ';') {
            // Only a line's first word is looked at, and the ';' is cut: "foo;" gives "foo".
            names.insert(word.substr(0, word.size() - 1));
        }
    }
    return names;
}

bool definedDynamicSymbols(const std::string& library, std::set<std::string>& names) {
    FILE* pipe = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    if (pipe == nullptr) return false;
    char line[4096];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream words(line);
        std::string address, type, name;
        // "00 T foo@@V1" gives "foo"; without an '@', find returns npos and substr keeps the whole
        // name.
        if (words >> address >> type >> name && type != "A") names.insert(name.substr(0, name.find('@')));
    }
    return pclose(pipe) == 0;
}

bool definedSymbols(const std::string& library, std::vector<std::string>& names) {
    FILE* pipe = popen(("nm -C --defined-only '" + library + "'").c_str(), "r");
    if (pipe == nullptr) return false;
    char line[8192];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        // "<address> <type> <name>"
        const size_t name = text.find(' ', text.find(' ') + 1);
        // Demangled names can hold spaces, so the text is cut after the second space instead of
        // split into words. For "00 T f(int, int)\n", name is 4 and the last character kept is at
        // 15, so 11 characters are taken.
        if (name != std::string::npos) names.push_back(text.substr(name + 1, text.find_last_not_of('\n') - name));
    }
    return pclose(pipe) == 0;
}

}  // namespace testsupport
