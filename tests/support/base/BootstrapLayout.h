// An installation of the bootstrap library for tests: a scratch directory holding
// "agent/lib64/libqvagent.so" (a copy of the built bootstrap), optionally an agent library beside
// it as "agent/lib64/libqvagentcore.so", and a storage directory "storage" with its log folder.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <string>
#include <utility>
#include <vector>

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

// The page-aligned address ranges of the segments of the loaded library at path (as it was
// opened); empty when it is not loaded.
inline std::vector<std::pair<uintptr_t, uintptr_t>> libraryRanges(const std::string& path) {
    struct Search {
        const std::string* path;
        uintptr_t page;
        std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    } search{&path, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* found = static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || *found->path != info->dlpi_name) return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD) continue;
                const uintptr_t start = static_cast<uintptr_t>(info->dlpi_addr + header.p_vaddr);
                found->ranges.emplace_back(start & ~(found->page - 1),
                                           (start + header.p_memsz + found->page - 1) & ~(found->page - 1));
            }
            return 1;
        },
        &search);
    return search.ranges;
}

// For a library that has left the process: maps and unmaps each page of its former ranges that
// nothing occupies yet (an occupied page cannot take the next library). The loader unmaps a
// library out of the thread sanitizer's sight, which then keeps the old copy's accesses (from the
// thread that unloaded it) and reports them against the next library loaded at the same address;
// an unmapping it sees makes it forget them. No effect on the process otherwise.
inline void forgetUnmappedRanges(const std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const auto& range : ranges) {
        for (uintptr_t at = range.first; at < range.second; at += page) {
            void* mapped = mmap(reinterpret_cast<void*>(at), page, PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (mapped != MAP_FAILED) munmap(mapped, page);
        }
    }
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
