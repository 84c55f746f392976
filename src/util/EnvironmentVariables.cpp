/*
 * Looks up variables and the temporary directory through the portable runtime, and reads a
 * variable as a boolean on top of that. Each lookup takes a pool of its own that ends with the
 * call, so repeated lookups do not pile up memory.
 */
#include "util/EnvironmentVariables.h"

#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include "util/AprPool.h"
#include "util/Log.h"

namespace util {

EnvironmentVariables& EnvironmentVariables::system() {
    // Built on the first call; the language makes that initialisation safe when several threads
    // arrive at once.
    static EnvironmentVariables instance;
    return instance;
}

bool EnvironmentVariables::get(const char* name, String& value) {
    if (name == nullptr) return false;
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "EnvironmentVariables_pool");
    char* text = nullptr;
    if (apr_env_get(&text, name, pool.getPool()) != APR_SUCCESS || text == nullptr) return false;
    value = text;
    return true;
}

bool EnvironmentVariables::getTemporaryDirectory(String& path) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "EnvironmentVariables_pool");
    const char* directory = nullptr;
    if (apr_temp_dir_get(&directory, pool.getPool()) != APR_SUCCESS || directory == nullptr) return false;
    path = directory;
    return true;
}

bool getEnvironmentBoolean(Log* log, const char* name, bool defaultValue) {
    return getEnvironmentBoolean(log, name, defaultValue, EnvironmentVariables::system());
}

bool getEnvironmentBoolean(Log* log, const char* name, bool defaultValue, EnvironmentVariables& environment) {
    String value;
    // Only an unset variable leaves silently. One set to "1" matches none of the words below, so
    // with defaultValue false it is logged and still gives false.
    if (!environment.get(name, value)) return defaultValue;
    if (value.equalsIgnoreCase("true") || value.equalsIgnoreCase("yes")) return true;
    if (value.equalsIgnoreCase("false") || value.equalsIgnoreCase("no")) return false;
    // log may be null, so the dereference below relies on isLoggable answering false for null.
    if (Log::isLoggable(log, Log::SEVERE)) {
        log->log(Log::SEVERE, "Got invalid value '%s' for environment variable '%s' - set to \"true\" or \"false\"",
                 value.c_str(), name);
    }
    return defaultValue;
}

}  // namespace util
