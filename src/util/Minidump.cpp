#include "util/Minidump.h"

#include <apr_strings.h>

#include "platform/DumpWriter.h"

namespace util {

bool writeMinidump(const char* directory, char* result, size_t resultSize) {
    if (directory == nullptr || *directory == '\0' || result == nullptr || resultSize == 0) return false;
    char id[platform::DUMP_ID_LENGTH + 1];
    platform::makeDumpId(id);
    // Directory and id are each cut to 8191 characters, as the path buffer allows.
    apr_snprintf(result, resultSize, "%.8191s/%.8191s.dmp", directory, id);
    char path[2 * MINIDUMP_PATH_BUFFER_SIZE];
    apr_snprintf(path, sizeof path, "%.8191s/%.8191s.dmp", directory, id);
    return platform::writeDumpFile(path, platform::DUMP_FULL) == 0;
}

}  // namespace util
