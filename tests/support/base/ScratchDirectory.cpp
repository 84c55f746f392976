/*
 * Gives tests a private directory for their files and plain helpers to read, write and search
 * files. The constructor makes the directory or ends the process, so a living object has a path
 * that was really created; the destructor removes it and ignores errors. filesHolding walks a tree
 * and uses readWholeFile to look for a text in it.
 */
#include "support/base/ScratchDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testsupport {

ScratchDirectory::ScratchDirectory(const char* prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
    // The overloads with an error code keep file system errors from throwing out of the
    // destructor.
    std::error_code error;
    // Directories a test made read-only must not keep their content.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool writeWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

std::vector<std::string> filesHolding(const std::string& folder, const std::string& text,
                                      const std::vector<std::string>& skipped) {
    // Without trailing slashes, root + "/" + entry matches the paths the iterator gives.
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    std::string hexLower, hexUpper;
    // Two digits per byte, high half first: "Az" becomes 417a and 417A. Digits of mixed case are
    // not looked for.
    for (unsigned char c : text) {
        hexLower += lower[c >> 4];
        hexLower += lower[c & 15];
        hexUpper += upper[c >> 4];
        hexUpper += upper[c & 15];
    }
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        bool skip = false;
        for (const std::string& entry : skipped) {
            // The slash after the entry spares longer names: skipping "log" drops log and log/a,
            // but not log2.
            skip = skip || path == root + "/" + entry || path.rfind(root + "/" + entry + "/", 0) == 0;
        }
        std::error_code statError;
        // is_regular_file follows links, so links need a test of their own.
        if (skip || !it->is_regular_file(statError) || it->is_symlink(statError)) continue;
        const std::string bytes = readWholeFile(path);
        for (const std::string& form : {text, hexLower, hexUpper}) {
            if (bytes.find(form) != std::string::npos) {
                found.push_back(path);
                break;
            }
        }
    }
    return found;
}

}  // namespace testsupport
