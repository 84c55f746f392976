/*
 * Reads a configuration file into a tree whose root is the ConfigFile object itself. load checks
 * the file's type and size, reads it whole and hands the text to parse, which adds one child node
 * per recognized directive. Directives outside the base table must be registered before load,
 * because parse skips names it doesn't find. An unusable file ends in an exception, whereas a bad
 * line costs only that line and possibly a warning.
 */
#include "agent/config/ConfigFile.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include "util/FileUtil.h"
#include "util/AprException.h"
#include "util/Log.h"
#include "util/StringTokenizer.h"

namespace agent {
namespace config {

namespace {

// A global directive is attached to the root wherever it appears; the others belong to the section
// being read.
struct BaseDirective {
    const char* name;
    bool global;
};

const BaseDirective kBaseDirectives[] = {
    {"name", false},        {"server", false},       {"collector", false},
    {"debugbootstrap", true}, {"nobootstrap", true}, {"storage", true},
    {"logfilesize", true},  {"loglevel", true},      {"logfilepath", true},
    {"consoleloglevel", true}, {"overridehostname", true},
};

// Gives the index of the first space or tab, or -1: "server web1" gives 6.
int32_t firstBlank(const util::String& text) {
    const char* p = text.c_str();
    for (int32_t i = 0; i < text.length(); ++i) {
        if (p[i] == ' ' || p[i] == '\t') return i;
    }
    return -1;
}

}  // namespace

// None of the base directives opens a section, so until one that does is registered, parse
// attaches everything to the root.
ConfigFile::ConfigFile(apr_pool_t* parent)
    : pool_(parent, "ConfigFile_pool"), directives_(pool_.getPool(), true, "ConfigFile_directives") {
    for (const BaseDirective& directive : kBaseDirectives) {
        registerDirective(directive.name, directive.global, false);
    }
}

// The tree goes with the ConfigNode base, the table and the pools with the members.
ConfigFile::~ConfigFile() = default;

void ConfigFile::registerDirective(const util::String& name, bool global, bool opensSection) {
    KnownDirective directive;
    directive.name = name;
    // Names are stored in lower case to match parse, which lowers each key before the lookup.
    directive.name.toLowerCase();
    directive.flags = static_cast<uint16_t>((global ? KnownDirective::GLOBAL : 0) |
                                            (opensSection ? KnownDirective::OPENS_SECTION : 0));
    directives_.put(directive.name, directive);
}

// Null means unknown. The result points into the table's own entry, so it is not for the caller to
// free.
const KnownDirective* ConfigFile::findDirective(const util::String& name) const {
    const auto* entry = directives_.getEntry(name);
    return entry != nullptr ? &entry->value : nullptr;
}

void ConfigFile::load(const util::String& path, util::Log* log) {
    // The file and the content live in a pool of their own; destroying it closes the file on
    // every path out of here.
    util::AprPool pool(pool_.getPool(), "ConfigFile_loadPool");
    const apr_filetype_e type = util::examineFile(path, pool.getPool(), nullptr);
    if (util::isUnreadableFileType(type)) {
        throw ConfigException::formatted("Not a regular file: %s", path.c_str());
    }
    apr_file_t* file = nullptr;
    util::AprException::checkFormat(
        "Unable to open file: %s",
        apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                      pool.getPool()));

    apr_finfo_t info;
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_SIZE, file);
    // APR_INCOMPLETE means that some requested information is lacking; the call still counts as
    // successful if the size, all that is needed here, was filled in.
    if (status == APR_INCOMPLETE && (info.valid & APR_FINFO_SIZE) != 0) status = APR_SUCCESS;
    util::AprException::checkFormat("Unable to get file information: %s", status);

    const int64_t size = info.size;
    // Checked before the allocation below, so a negative or excessive size never reaches
    // apr_palloc.
    if (size < 0 || size > MAX_FILE_SIZE) {
        throw ConfigException::formatted("Invalid file size of file %s: %" APR_INT64_T_FMT
                                         ". Allowed maximum size: %d",
                                         path.c_str(), size, static_cast<int>(MAX_FILE_SIZE));
    }

    // The extra byte holds the terminating zero.
    char* content = static_cast<char*>(apr_palloc(pool.getPool(), static_cast<apr_size_t>(size) + 1));
    if (content == nullptr) throw std::bad_alloc();
    apr_size_t bytesRead = 0;
    if (size > 0) {
        bytesRead = static_cast<apr_size_t>(size);
        status = apr_file_read(file, content, &bytesRead);
        // Clearing bytesRead lets the length check below report the end of file as a short read
        // with both sizes.
        if (status == APR_EOF) {
            status = APR_SUCCESS;  // the file shrank: a short read
            bytesRead = 0;
        }
        util::AprException::checkFormat("Unable to read file contents: %s", status);
    }
    // The file is read with a single call, and fewer bytes than the size found earlier are an
    // error, so parse never sees a partial configuration.
    if (static_cast<int64_t>(bytesRead) < size) {
        throw ConfigException::formatted("Could not read %d bytes from file %s: Only %d bytes read",
                                         static_cast<int>(size), path.c_str(),
                                         static_cast<int>(bytesRead));
    }
    content[bytesRead] = '\0';
    parse(path, content, static_cast<int32_t>(bytesRead), log);
}

void ConfigFile::parse(const util::String& path, const char* text, int32_t length, util::Log* log) {
    const bool warn = util::Log::isLoggable(log, util::Log::WARNING);
    util::StringTokenizer tokens(util::String(text, length), "\r\n", true, false);
    int32_t lineNumber = 1;
    // Directives ahead of the first section go to the root.
    ConfigNode* section = this;
    while (tokens.hasMoreTokens()) {
        util::String line = tokens.nextToken();
        const char first = line.c_str()[0];
        if (first == '\r' || first == '\n') {
            // Line breaks arrive as tokens too, and one token may hold several. Only '\n' counts:
            // after "a\r\n\r\n" the number is 3, so blank lines are included.
            for (int32_t i = 0; i < line.length(); ++i) {
                if (line.c_str()[i] == '\n') ++lineNumber;
            }
            continue;
        }
        line.trim();
        // A '#' starts a comment only at the beginning of the trimmed line; later in the line it
        // stays part of the value.
        if (line.isEmpty() || line.c_str()[0] == '#') continue;

        // An equals sign takes precedence over a blank. "name = web" splits at 5, and trimming
        // leaves "name" and "web"; "name web" has no '=' and splits at 4.
        int32_t separator = line.indexOf('=');
        if (separator < 0) separator = firstBlank(line);
        if (separator < 0) {
            if (warn) {
                log->log(util::Log::WARNING, "%s, line %d: No valid key/value pair. Skipping line '%s'",
                         path.c_str(), lineNumber, line.c_str());
            }
            continue;
        }
        util::String key = line.substring(0, separator);
        key.trim();
        key.toLowerCase();
        // Drops one leading hyphen, so "-name" and "name" are the same directive.
        if (key.startsWith("-")) key = key.substring(1);
        util::String value = line.substring(separator + 1);
        value.trim();

        const KnownDirective* directive = findDirective(key);
        if (directive == nullptr) {
            if (warnOnUnknown_ && warn) {
                log->log(util::Log::WARNING, "%s, line %d. Ignoring unknown directive '%s' (line: '%s')",
                         path.c_str(), lineNumber, key.c_str(), line.c_str());
            }
            continue;
        }
        if ((directive->flags & KnownDirective::OPENS_SECTION) != 0) {
            // addChild is called on the root, not on the current section, so sections never nest:
            // a new one simply replaces the previous as the target for later lines.
            section = addChild(key, value);
        } else if ((directive->flags & KnownDirective::GLOBAL) != 0) {
            // Leaves section unchanged, so a "loglevel" line in the middle of a section goes to
            // the root and the next "name" line still lands in that section.
            addChild(key, value);
        } else {
            section->addChild(key, value);
        }
    }
}

}  // namespace config
}  // namespace agent
