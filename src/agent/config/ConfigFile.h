// The reader of agent configuration files: a small text file of key/value directives becomes a
// tree of ConfigNode below the reader itself (the reader is the root).
//
// File rules: at most MAX_FILE_SIZE bytes; lines end with LF or CRLF; each line is trimmed, and
// empty lines and lines beginning with "#" are skipped. A line splits at its first '=', else at its
// first blank (space or tab); the key is trimmed, lower-cased and loses one leading '-', the value
// is trimmed. Known directives become nodes; malformed lines and unknown directives are logged
// at warning level and skipped.
// Sections: a directive registered as opening a section becomes a child of the root and the parent
// of the non-global directives that follow it; global directives always become children of the
// root. Sections do not nest. The base table registers no section directive.
// Not thread-safe: one thread builds, loads and reads a reader.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "agent/config/ConfigException.h"
#include "agent/config/ConfigNode.h"
#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace config {

// An entry of the directive table.
struct KnownDirective {
    static constexpr uint16_t GLOBAL = 0x0001;         // always a child of the root
    static constexpr uint16_t OPENS_SECTION = 0x0100;  // parent of the directives that follow

    util::String name;  // lower case, also the key
    uint16_t flags = 0;
};

class ConfigFile : public ConfigNode {
public:
    static constexpr int64_t MAX_FILE_SIZE = 100000;

    // An empty root, the pool "ConfigFile_pool" (a root pool when parent is null), the base
    // directive table ("name", "server", "collector" local; "debugbootstrap", "nobootstrap",
    // "storage", "logfilesize", "loglevel", "logfilepath", "consoleloglevel", "overridehostname"
    // global) and warnings on unknown directives on.
    explicit ConfigFile(apr_pool_t* parent = nullptr);
    ~ConfigFile() override;

    // Adds the name lower-cased to the directive table or replaces its flags.
    void registerDirective(const util::String& name, bool global, bool opensSection);
    // The table entry of a lower-case name; null when unknown. The entry stays valid until the
    // name is registered again.
    const KnownDirective* findDirective(const util::String& name) const;

    void setWarnOnUnknownDirectives(bool warn) { warnOnUnknown_ = warn; }
    bool isWarnOnUnknownDirectives() const { return warnOnUnknown_; }

    // Parses the file at path and appends its directives to the tree; log may be null.
    // Throws util::AprException for open ("Unable to open file: %s"), size ("Unable to get file
    // information: %s") and read ("Unable to read file contents: %s") failures, and
    // ConfigException for a file above MAX_FILE_SIZE ("Invalid file size of file %s: %I64d.
    // Allowed maximum size: %d", the size printed as a 64-bit decimal) or a short read ("Could not
    // read %d bytes from file %s: Only %d bytes read"). Nothing is added when it throws.
    void load(const util::String& path, util::Log* log);

    // Parses text as the content of a file named path (line rules as load). For load and tests.
    void parse(const util::String& path, const char* text, int32_t length, util::Log* log);

    ConfigNode& getRoot() { return *this; }

private:
    util::AprPool pool_;
    util::HashMap<util::String, KnownDirective> directives_;
    bool warnOnUnknown_ = true;
};

}  // namespace config
}  // namespace agent
