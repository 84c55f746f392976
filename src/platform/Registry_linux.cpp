/*
 * Stores registry keys and values as directories and small text files below a root directory. Each
 * operation turns its hive and backslash-separated path into a directory through keyDirectory,
 * which descends one directory per key name and matches names without regard to case. The
 * operations then list, read, write or remove entries in the directory found. A value file carries
 * its type on the first line and its data after it. With an empty root no key can be found or
 * created, so reads give nothing and writes answer false. Nothing is cached, so each call sees the
 * files as they are at that moment.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/StateFiles.h"

namespace platform {

namespace {

// Subkeys are directories "k.<name>", values files "v.<name>"; names are escaped so that any
// character but the separator fits a file name.
constexpr char KEY_PREFIX[] = "k.";
constexpr char VALUE_PREFIX[] = "v.";
// The limit getValue hands to the bounded read of a value file, 64 KiB.
constexpr size_t MAX_VALUE_FILE = 65536;

const char* hiveName(RegistryHive hive) {
    switch (hive) {
        case RegistryHive::CLASSES_ROOT:
            return "HKEY_CLASSES_ROOT";
        case RegistryHive::LOCAL_MACHINE:
            return "HKEY_LOCAL_MACHINE";
        case RegistryHive::CURRENT_USER:
            return "HKEY_CURRENT_USER";
    }
    // Reached only by a number outside the enumerators, such as one from a cast.
    return "HKEY_CLASSES_ROOT";
}

// '%' is escaped too, so that unescape can tell an escape from a plain character: "a/b" becomes
// "a%2Fb" and "50%" becomes "50%25". Bytes from 0x80 up stay as they are.
std::string escape(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    // Unsigned, because a negative char would pass the test for control characters and then index
    // hex out of range.
    for (unsigned char c : name) {
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

std::string unescape(const std::string& name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        // Decodes only when two characters follow the '%'; a shorter tail such as "%2" is kept
        // literally.
        if (name[i] == '%' && i + 2 < name.size()) {
            plain += static_cast<char>(std::strtol(name.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            plain += name[i];
        }
    }
    return plain;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool lessIgnoreCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// Names (unescaped) of the entries of directory with prefix, ordered without regard to case.
std::vector<std::string> entries(const std::string& directory, const char* prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    // A directory that cannot be opened lists as empty.
    if (dir == nullptr) return names;
    const size_t prefixLength = std::strlen(prefix);
    while (dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        // The prefix separates subkeys from values and also drops "." and "..".
        if (file.compare(0, prefixLength, prefix) == 0) names.push_back(unescape(file.substr(prefixLength)));
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), lessIgnoreCase);
    return names;
}

// The file name of an entry that matches name without regard to case, or the escaped name.
std::string entryFile(const std::string& directory, const char* prefix, const std::string& name) {
    // Reusing the spelling on disk makes a write to "PATH" replace an existing "Path" instead of
    // adding a second entry that differs only in case.
    for (const std::string& existing : entries(directory, prefix)) {
        if (equalsIgnoreCase(existing, name)) return directory + "/" + prefix + escape(existing);
    }
    return directory + "/" + prefix + escape(name);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a directory is not taken for a key.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

Registry Registry::fromEnvironment() {
    const char* dir = std::getenv("QV_REGISTRY_DIR");
    return Registry(dir != nullptr ? dir : "");
}

Registry::Registry(std::string root) : root_(std::move(root)) {}

// Resolves a key to its directory, or nullopt when a part is absent. With create, absent parts are
// made on the way down, and those already made stay if a later one fails.
std::optional<std::string> Registry::keyDirectory(RegistryHive hive, const std::string& path, bool create) const {
    if (root_.empty()) return std::nullopt;
    std::string directory = root_ + "/" + hiveName(hive);
    if (create && !files::makeDirectories(directory)) return std::nullopt;
    if (!isDirectory(directory)) return std::nullopt;
    for (const std::string& part : splitPath(path)) {
        directory = entryFile(directory, KEY_PREFIX, part);
        if (!isDirectory(directory)) {
            if (!create) return std::nullopt;
            // EEXIST is accepted because another process may have made the key since the check
            // above; the next check makes sure that what exists is a directory.
            if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
            if (!isDirectory(directory)) return std::nullopt;
        }
    }
    return directory;
}

bool Registry::createKey(RegistryHive hive, const std::string& path) const {
    return keyDirectory(hive, path, true).has_value();
}

bool Registry::keyExists(RegistryHive hive, const std::string& path) const {
    return keyDirectory(hive, path, false).has_value();
}

bool Registry::deleteKey(RegistryHive hive, const std::string& path) const {
    // An empty path means the hive itself, which cannot be deleted.
    if (splitPath(path).empty()) return false;
    std::optional<std::string> directory = keyDirectory(hive, path, false);
    // A key with subkeys is refused before any of its values is touched.
    if (!directory || !entries(*directory, KEY_PREFIX).empty()) return false;
    for (const std::string& name : entries(*directory, VALUE_PREFIX)) {
        if (unlink((*directory + "/" + VALUE_PREFIX + escape(name)).c_str()) != 0) return false;
    }
    return rmdir(directory->c_str()) == 0;
}

bool Registry::setValue(RegistryHive hive, const std::string& path, const std::string& name,
                        const std::string& record) const {
    // The key must exist already: setting a value does not create it.
    std::optional<std::string> directory = keyDirectory(hive, path, false);
    return directory && files::writeAtomically(entryFile(*directory, VALUE_PREFIX, name), record);
}

bool Registry::setString(RegistryHive hive, const std::string& path, const std::string& name,
                         const std::string& text) const {
    // Only the first newline separates type from data, so text may hold newlines of its own.
    return setValue(hive, path, name, "sz\n" + text);
}

bool Registry::setNumber(RegistryHive hive, const std::string& path, const std::string& name, uint32_t number) const {
    // The number is stored in decimal: 42 gives "dword", a newline and "42".
    return setValue(hive, path, name, "dword\n" + std::to_string(number));
}

std::optional<RegistryValue> Registry::getValue(RegistryHive hive, const std::string& path,
                                                const std::string& name) const {
    std::optional<std::string> directory = keyDirectory(hive, path, false);
    if (!directory) return std::nullopt;
    std::string record;
    if (!files::readBounded(entryFile(*directory, VALUE_PREFIX, name), MAX_VALUE_FILE, record)) return std::nullopt;
    const size_t lineEnd = record.find('\n');
    if (lineEnd == std::string::npos) return std::nullopt;
    const std::string type = record.substr(0, lineEnd);
    RegistryValue value;
    if (type == "sz") {
        value.type = RegistryValue::STRING;
        value.text = record.substr(lineEnd + 1);
    } else if (type == "dword") {
        value.type = RegistryValue::NUMBER;
        value.number = static_cast<uint32_t>(std::strtoul(record.c_str() + lineEnd + 1, nullptr, 10));
    } else {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> Registry::subKeys(RegistryHive hive, const std::string& path) const {
    std::optional<std::string> directory = keyDirectory(hive, path, false);
    return directory ? entries(*directory, KEY_PREFIX) : std::vector<std::string>{};
}

std::vector<std::string> Registry::valueNames(RegistryHive hive, const std::string& path) const {
    std::optional<std::string> directory = keyDirectory(hive, path, false);
    return directory ? entries(*directory, VALUE_PREFIX) : std::vector<std::string>{};
}

}  // namespace platform
