// A file mapped into memory for reading and writing, so that several processes see the same
// bytes. The file is created owner and group read-write unless told otherwise (the web server's
// processes and the master share the account group), nothing for others; it stays on disk after
// close.
//
// Not thread-safe: the owner opens and closes it; the layout and locking of the content belong
// to the user of the mapping.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class Log;

class MappedFile {
public:
    static constexpr uint32_t FILE_PERMISSIONS = 0660;

    // Closed, empty name; log (not owned, may be null) takes the warnings.
    explicit MappedFile(Log* log);
    ~MappedFile();

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the first size bytes of the file at name, creating or extending it to size; a file it
    // creates gets permissions whatever the umask (an existing file keeps its mode). False,
    // with a warning for the failed step, leaves the object closed (the name stays). Sizes of 0
    // and of 4 GiB or more are refused. Opening an open object is not supported: close it first.
    bool open(const String& name, uint64_t size, uint32_t permissions = FILE_PERMISSIONS);
    // Writes the view back, unmaps it and empties the name; nothing when closed.
    void close();

    void* getView() const { return view_; }
    uint64_t getSize() const { return size_; }
    const String& getName() const { return name_; }

private:
    Log* log_;
    String name_;
    void* view_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace util
