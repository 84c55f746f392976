// The base of the readers of procfs, sysfs and other system files: every path is read below a
// root directory that stands for "/", so that tests can point an instance at fixture files.
#pragma once

#include <string>
#include <utility>

#include "platform/ProcFile.h"

namespace platform {

template <typename Reader>
class RootedReader {
public:
    // The instance over the running system.
    static const Reader& system() {
        static const Reader instance("/");
        return instance;
    }

    // With a trailing '/'.
    const std::string& getRoot() const { return root_; }

protected:
    explicit RootedReader(std::string root) : root_(rootDirectory(std::move(root))) {}

    std::string root_;
};

}  // namespace platform
