// Which process the extension runs in: the server API's type, and whether the process is a
// server's controlling process (its parent runs another program) or a worker (its parent runs the
// same program). The process table is procfs (platform::ProcessSource): a process's parent from
// its "stat", its program from its "exe".
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class ProcessSource;
}
namespace util {
class Log;
}

namespace technology::php {

enum class SapiType : int32_t { OTHER = 0, CLI = 1, FPM = 2, CGI = 3 };

// "cli" 1, "fpm-fcgi" 2, a name beginning with "cgi" 3, anything else (null too) 0.
SapiType sapiTypeOf(const char* name);

// For CGI the parent's id. Otherwise 0 when the parent runs the same program as the process
// (the base names of their programs agree), else the parent's id. Without the process's own
// record, or without the parent's program, it logs why at finest and returns 0.
// pid 0 is the calling process.
uint32_t parentProcessCheck(bool isCgi, util::Log* log);
uint32_t parentProcessCheck(bool isCgi, util::Log* log, const platform::ProcessSource& processes, uint32_t pid);

}  // namespace technology::php
