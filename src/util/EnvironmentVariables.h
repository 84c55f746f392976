// The process environment as the configuration reads it, behind virtual calls so that tests can
// give their own variables and temporary directory without changing the process environment.
#pragma once

#include "util/String.h"

namespace util {

class Log;

class EnvironmentVariables {
public:
    virtual ~EnvironmentVariables() = default;

    // The instance over the running process (apr_env_get, apr_temp_dir_get). Thread-safe as long
    // as nobody changes the process environment meanwhile.
    static EnvironmentVariables& system();

    // The value of name into value; false (value unchanged) when the variable is unset or name is
    // null. A variable set to the empty text answers true with an empty value.
    virtual bool get(const char* name, String& value);
    // The system's temporary directory; false when it is not known.
    virtual bool getTemporaryDirectory(String& path);
};

// An unset variable gives defaultValue; "true" or "yes" true and "false" or "no" false, ignoring
// case; any other value logs "Got invalid value '%s' for environment variable '%s' - set to
// \"true\" or \"false\"" at severe level (log may be null) and gives defaultValue.
bool getEnvironmentBoolean(Log* log, const char* name, bool defaultValue);
bool getEnvironmentBoolean(Log* log, const char* name, bool defaultValue, EnvironmentVariables& environment);

}  // namespace util
