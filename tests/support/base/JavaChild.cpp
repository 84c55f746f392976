/*
 * Gathers an agent's log text by scanning the storage's log folder for names that start with the
 * agent's prefix. Files are joined in readdir order, which is unsorted; a folder that cannot be
 * opened gives "".
 */
#include "support/base/JavaChild.h"

#include <dirent.h>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

std::string agentLogText(const std::string& storage, const std::string& agentName) {
    std::string text;
    const std::string directory = storage + "/log";
    const std::string prefix = "qv_" + agentName;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0) text += readWholeFile(directory + "/" + name);
        }
        closedir(dir);
    }
    return text;
}

}  // namespace testsupport
