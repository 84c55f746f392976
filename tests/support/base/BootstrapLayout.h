// An installation of the bootstrap library for tests: a scratch directory holding
// "agent/lib64/libqvagent.so" (a copy of the built bootstrap), optionally an agent library beside
// it as "agent/lib64/libqvagentcore.so", and a storage directory "storage" with its log folder.
#pragma once

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>

#include <string>

#include "support/base/ScratchDirectory.h"
#include "util/MD5.h"

namespace testsupport {

// The 16-byte MD5 digest of bytes, as the collector sends it.
inline std::string md5Of(const std::string& bytes) {
    util::MD5::Context context;
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::init(context);
    util::MD5::update(context, bytes.data(), static_cast<int64_t>(bytes.size()));
    util::MD5::final(context, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// Whether the library at path is loaded in the process (asking adds no reference).
inline bool isLibraryLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

class BootstrapLayout {
public:
    // Copies bootstrapLibrary into the layout; agentLibrary too when not empty.
    BootstrapLayout(const std::string& bootstrapLibrary, const std::string& agentLibrary)
        : scratch_("qvbootstrap") {
        ok_ = copy(bootstrapLibrary, bootstrap()) && (agentLibrary.empty() || copy(agentLibrary, agentCore()));
    }

    bool isReady() const { return ok_; }
    const std::string& root() const { return scratch_.path(); }
    std::string bootstrap() const { return scratch_.path() + "/agent/lib64/libqvagent.so"; }
    std::string agentCore() const { return scratch_.path() + "/agent/lib64/libqvagentcore.so"; }
    std::string storage() const { return scratch_.path() + "/storage"; }
    std::string file(const std::string& name) const { return scratch_.file(name); }

    // The text of every file in the storage's log folder whose name holds fragment.
    std::string logs(const std::string& fragment) const { return logsIn(storage() + "/log", fragment); }

    // The text of every file in folder whose name holds fragment.
    static std::string logsIn(const std::string& folder, const std::string& fragment) {
        std::string text;
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr) return text;
        while (struct dirent* entry = readdir(directory)) {
            std::string name(entry->d_name);
            if (name.find(fragment) != std::string::npos) text += readWholeFile(folder + "/" + name);
        }
        closedir(directory);
        return text;
    }

private:
    static bool copy(const std::string& from, const std::string& to) {
        std::string bytes = readWholeFile(from);
        if (bytes.empty()) return false;
        std::string parent = to.substr(0, to.rfind('/'));
        std::string command = "mkdir -p '" + parent + "'";
        if (std::system(command.c_str()) != 0) return false;
        return writeWholeFile(to, bytes);
    }

    ScratchDirectory scratch_;
    bool ok_ = false;
};

}  // namespace testsupport
