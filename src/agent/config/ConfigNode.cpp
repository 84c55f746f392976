/*
 * Builds and reads an ordered tree of name/value nodes. Children form a singly linked chain:
 * addChild appends at its tail, while the iterator, findChild, dump and the destructor follow it
 * from its head. Values stay as text and are parsed anew on every typed read, which falls back to
 * the caller's default, or its port alone, when the text does not fit.
 */
#include "agent/config/ConfigNode.h"

#include <cctype>
#include <cstring>

#include "agent/config/ConfigFile.h"
#include "util/Log.h"

namespace agent {
namespace config {

namespace {

// Equal length and equal bytes ignoring ASCII case.
bool equalsNoCase(const util::String& a, const char* b) {
    const size_t n = std::strlen(b);
    if (static_cast<size_t>(a.length()) != n) return false;
    const char* p = a.c_str();
    for (size_t i = 0; i < n; ++i) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char
        // above 0x7F can be.
        if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// filtered_ is kept apart from name_, so an empty name still filters, for nodes with an empty
// name, and only a null name means all children.
ConfigNode::Iterator::Iterator(const ConfigNode* node, const char* name)
    : current_(node != nullptr ? node->firstChild_ : nullptr), name_(name), filtered_(name != nullptr) {}

bool ConfigNode::Iterator::hasNext() {
    // Moves past non-matching nodes only, so repeated calls stay on the same match until next()
    // takes it.
    if (filtered_) {
        while (current_ != nullptr && !equalsNoCase(current_->name_, name_.c_str())) {
            current_ = current_->nextSibling_;
        }
    }
    return current_ != nullptr;
}

ConfigNode* ConfigNode::Iterator::next() {
    if (!hasNext()) return nullptr;
    ConfigNode* result = current_;
    current_ = current_->nextSibling_;
    return result;
}

ConfigNode::ConfigNode() = default;

ConfigNode::ConfigNode(const util::String& name, const util::String& value, ConfigNode* parent)
    : name_(name), value_(value), parent_(parent) {}

ConfigNode::~ConfigNode() {
    // Siblings are freed in a loop, so a long file does not nest destructor calls.
    ConfigNode* child = firstChild_;
    while (child != nullptr) {
        // The link is read first because it is gone once the child is deleted.
        ConfigNode* next = child->nextSibling_;
        child->nextSibling_ = nullptr;
        delete child;
        child = next;
    }
}

// Defined here because the conversion to the base class needs the full ConfigFile type, which the
// header only declares.
ConfigNode* ConfigNode::fromRoot(ConfigFile* file) { return file; }

ConfigNode* ConfigNode::addChild(const util::String& name, const util::String& value) {
    ConfigNode* child = new ConfigNode(name, value, this);
    // The tail pointer keeps file order without walking the chain; both pointers are null for an
    // empty node, so the first child sets both.
    if (lastChild_ == nullptr) {
        firstChild_ = child;
    } else {
        lastChild_->nextSibling_ = child;
    }
    lastChild_ = child;
    return child;
}

ConfigNode* ConfigNode::findChild(const char* name) const {
    if (name == nullptr) return nullptr;
    for (ConfigNode* child = firstChild_; child != nullptr; child = child->nextSibling_) {
        if (equalsNoCase(child->name_, name)) return child;
    }
    return nullptr;
}

int32_t ConfigNode::getIntValue(int32_t defaultValue) const {
    int32_t result = 0;
    return util::String::parseInt(value_.c_str(), result) ? result : defaultValue;
}

uint64_t ConfigNode::getSizeValue(uint64_t defaultValue) const {
    util::String number = value_;
    uint64_t unit = 1;
    // Text from the unit onward is dropped: for "512 KiB" the unit is found at 4, "512 " is
    // trimmed to "512", and the result is 512 * 1024 = 524288.
    int32_t at = value_.indexOfIgnoreCase("kib");
    if (at >= 0) {
        unit = 1024;
    } else if ((at = value_.indexOfIgnoreCase("mib")) >= 0) {
        unit = 1048576;
    }
    if (at >= 0) {
        number = value_.substring(0, at);
        number.trim();
    }
    int64_t parsed = 0;
    if (!util::String::parseLong(number.c_str(), parsed) || parsed < 0) return defaultValue;
    const uint64_t magnitude = static_cast<uint64_t>(parsed);
    // Dividing first detects overflow without causing it: with "mib" the largest accepted number
    // is 17592186044415.
    if (magnitude > UINT64_MAX / unit) return defaultValue;
    return magnitude * unit;
}

bool ConfigNode::getBooleanValue(bool defaultValue) const {
    bool result = false;
    return util::String::parseBoolean(value_.c_str(), result) ? result : defaultValue;
}

int32_t ConfigNode::getLogLevelValue(int32_t defaultValue) const {
    int32_t number = 0;
    if (util::String::parseInt(value_.c_str(), number)) {
        // A number is settled here and never tried as a name.
        return util::Log::isValidLevel(number) ? number : defaultValue;
    }
    // The position in the array is the level, so the order must stay: "warning" gives 5.
    static const char* const names[] = {"finest", "finer",  "fine", "config", "info",
                                        "warning", "severe", "debug", "none"};
    for (int32_t level = 0; level < 9; ++level) {
        if (equalsNoCase(value_, names[level])) return level;
    }
    return defaultValue;
}

EndPoint ConfigNode::getHostPort(const EndPoint& defaultValue) const {
    // "collector:5001" gives host "collector" and port 5001; "collector:70000" stays whole as the
    // host and takes the default port.
    const int32_t colon = value_.lastIndexOf(':');
    if (colon >= 0 && colon + 1 < value_.length()) {
        int32_t port = 0;
        if (util::String::parseInt(value_.c_str() + colon + 1, port) && port >= 1 && port <= 65535) {
            return EndPoint(value_.substring(0, colon), port);
        }
    }
    return EndPoint(value_, defaultValue.port);
}

void ConfigNode::dump(util::Log* log, int32_t level, int32_t indent) const {
    if (log == nullptr) return;
    if (indent < 0) indent = 0;
    if (!name_.isEmpty() && log->isLoggable(level)) {
        util::String blanks;
        blanks.fill(' ', indent);
        log->log(level, "C: %s%s = %s", blanks.c_str(), name_.c_str(), value_.c_str());
    }
    // Runs for a nameless node too: a root dumped at indent 0 prints no line itself, but its
    // children appear at 5 and theirs at 10.
    for (const ConfigNode* child = firstChild_; child != nullptr; child = child->nextSibling_) {
        child->dump(log, level, indent + 5);
    }
}

}  // namespace config
}  // namespace agent
