/*
 * Maps a named file through the platform layer and remembers the view and its size, which close
 * needs for unmapping. A non-null view marks the object as open.
 */
#include "util/MappedFile.h"

#include <string>

#include "platform/SharedFileMapping.h"
#include "util/Log.h"

namespace util {

MappedFile::MappedFile(Log* log) : log_(log) {}

MappedFile::~MappedFile() { close(); }

bool MappedFile::open(const String& name, uint64_t size, uint32_t permissions) {
    name_ = name;
    platform::MappingStep failed = platform::MappingStep::NONE;
    std::string error;
    void* view = nullptr;
    // The members are set only on success, so after a failed open close finds no view and unmaps
    // nothing.
    if (platform::mapSharedFile(name.c_str(), size, permissions, &view, failed, error)) {
        view_ = view;
        size_ = size;
        return true;
    }
    switch (failed) {
        case platform::MappingStep::FILE:
            Log::logAt(log_, Log::WARNING, "Could not open file %s: %s", name.c_str(), error.c_str());
            break;
        case platform::MappingStep::MAPPING:
            Log::logAt(log_, Log::WARNING, "Could not create file mapping for %s: %s", name.c_str(), error.c_str());
            break;
        default:
            Log::logAt(log_, Log::WARNING, "Could not map view of file: %s", error.c_str());
            break;
    }
    return false;
}

void MappedFile::close() {
    if (view_ != nullptr) {
        platform::unmapSharedFile(view_, size_);
        // Nulling the view keeps a second close, such as the destructor's, from unmapping again.
        view_ = nullptr;
        name_.clear();
    }
    size_ = 0;
}

}  // namespace util
