// Small files of the platform layer's own state (service database, event log): bounded reads,
// whole-file replacement and key=value records. Directories are made 0755 and files 0644.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace files {

constexpr size_t MAX_STATE_FILE_SIZE = 65536;

// The whole regular file (links are not followed) if it holds at most maxSize bytes.
bool readBounded(const std::string& path, size_t maxSize, std::string& text);
// Lines "key=value" of a file of at most MAX_STATE_FILE_SIZE bytes; lines without "=" are
// skipped. False when the file cannot be read or is too large.
bool readFields(const std::string& path, std::vector<std::pair<std::string, std::string>>& fields);
// Writes text to a temporary file beside path and renames it over path.
bool writeAtomically(const std::string& path, const std::string& text);
// Appends text with one write to path (created when missing).
bool appendText(const std::string& path, const std::string& text);
// Creates the directory and its missing parents.
bool makeDirectories(const std::string& path);

}  // namespace files

}  // namespace platform
