// Where the agent library file is: the path the bootstrap handed over, the module that holds this
// code, the "-agentpath:" option of the process command line, or the QV_HOME, QVD_HOME and
// QV_AGENTLIBRARY environment variables.
//
// These run before the agent's log exists: their messages go to the standard error stream,
// beginning with "WARNING: " or "ERROR: ". None throws except getModulePath. Any thread (the
// environment must not change meanwhile).
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include "util/String.h"

namespace util {

constexpr apr_size_t MODULE_PATH_BUFFER_SIZE = 8192;

// The absolute, normalised path of the agent library file (findModuleFileName made absolute
// against the current directory). Throws AprException with the lookup's status when it fails.
// libraryName is not used by the lookup.
String getModulePath(const String& libraryName, apr_pool_t* pool);

// The raw path of the agent library file into buffer (size bytes including the terminator),
// trying in order: the stored agent core path (setAgentCorePath); the loaded module containing
// this code; findAgentLibraryInCommandLine; findAgentLibrary with this platform's extension, whose
// status is the result. A path that does not fit the buffer counts as not found at that step.
// 0 on success. libraryName is not used by the lookup.
apr_status_t findModuleFileName(const String& libraryName, apr_pool_t* pool, char* buffer,
                                apr_size_t size);

// The library named by the last "-agentpath:" option of the command line, provided the command
// line has "-agentpath:", then "qvagent", then '=' (the text is cut at that '='). 20014 when it has
// not, or when the path does not fit the buffer; the open status (with "ERROR: Failed to open
// quorVanel Agent library \"%s\"" on stderr) when the file cannot be opened; else 0.
apr_status_t findAgentLibraryInCommandLine(char* buffer, apr_size_t size, apr_pool_t* pool);

// The library named by the environment: QV_HOME or QVD_HOME (base directory; the candidate is
// base/agent/lib64/<prefix>qvagent.<extension>, prefix "lib" on this platform) or QV_AGENTLIBRARY
// (the file itself), each announced with a "WARNING: Using environment variable ..." line on
// stderr. None set: three "ERROR: ..." lines and 70015 (APR_NOTFOUND). The candidate, made
// absolute, is opened and closed; the result is the open status ("ERROR: Failed to open ..." on
// failure) and the buffer holds the candidate. A candidate that does not fit gives 20014 and an
// empty buffer.
apr_status_t findAgentLibrary(char* buffer, apr_size_t size, const char* extension,
                              apr_pool_t* pool);

}  // namespace util
