// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes. For tests only.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class ScratchDirectory {
public:
    // Creates <tmp>/<prefix>XXXXXX; aborts the test binary if that is impossible.
    explicit ScratchDirectory(const char* prefix = "qvtest");
    ~ScratchDirectory();

    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string readWholeFile(const std::string& path);
// Writes bytes to path (created or truncated); false on failure.
bool writeWholeFile(const std::string& path, const std::string& bytes);
// The regular files below root (links not followed) whose bytes hold text as it is or as
// hexadecimal digits of either case, except the entries of root named in skipped (a file, or a
// folder with everything below it).
std::vector<std::string> filesHolding(const std::string& root, const std::string& text,
                                      const std::vector<std::string>& skipped = {});

}  // namespace testsupport
