// A program that carries a PHP engine itself, as the engine's CLI, CGI and FastCGI builds do: it
// exports a 5.5 engine's get_zend_version and the thread-safe engine's tsrm_startup, and prints
// the bootstrap's detection messages and the agent library name chosen, one a line.
#include <cstdio>

#include "launcher/bootstrap/PhpEntry.h"

extern "C" __attribute__((visibility("default"))) const char* get_zend_version() { return "Zend Engine v2.5.0"; }
extern "C" __attribute__((visibility("default"))) int tsrm_startup(int, int, int, const char*) { return 1; }

int main() {
    launcher::bootstrap::PhpMessages messages;
    const util::String name = launcher::bootstrap::phpAgentLibraryName(messages);
    for (uint64_t i = 0; i < messages.size(); ++i) std::printf("%s\n", messages.get(i).c_str());
    std::printf("%s\n", name.c_str());
    return 0;
}
