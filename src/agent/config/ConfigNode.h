// One node of a parsed configuration file: a directive's name (lower case) and value, its parent
// and its children in file order. A node owns its children; deleting a node deletes its subtree.
// Not thread-safe: a tree is built and read by one thread.
#pragma once

#include <cstdint>

#include "agent/EndPoint.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace config {

class ConfigFile;

class ConfigNode {
public:
    // Walks the children of a node in order: all of them, or only those whose name equals the
    // given one ignoring case. The node must outlive the iterator and not change meanwhile.
    class Iterator {
    public:
        explicit Iterator(const ConfigNode* node, const char* name = nullptr);
        // Skips to the next match; true when there is one.
        bool hasNext();
        // The next match (moving past it); null when there is none.
        ConfigNode* next();

    private:
        ConfigNode* current_;
        util::String name_;
        bool filtered_;
    };

    // Empty name and value, no parent (a root).
    ConfigNode();
    ConfigNode(const util::String& name, const util::String& value, ConfigNode* parent);
    virtual ~ConfigNode();

    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;

    // A reader is its own root: answers file as a node.
    static ConfigNode* fromRoot(ConfigFile* file);

    // Appends a new node at the end of the children and answers it (owned by this node).
    ConfigNode* addChild(const util::String& name, const util::String& value);
    // The first child whose name equals name ignoring case; null when none (or name is null).
    ConfigNode* findChild(const char* name) const;

    ConfigNode* getParent() const { return parent_; }
    ConfigNode* getFirstChild() const { return firstChild_; }
    ConfigNode* getNextSibling() const { return nextSibling_; }
    const util::String& getName() const { return name_; }
    const util::String& getValue() const { return value_; }

    // The value read as a decimal int ("%d": leading blanks allowed, trailing text ignored),
    // else defaultValue.
    int32_t getIntValue(int32_t defaultValue) const;
    // A size in bytes: a number with an optional "kib" (x 1024) or "mib" (x 1048576) unit, any
    // case; the number is the text before the unit, trimmed, read as a 64-bit decimal. A value that
    // is no number, negative, or whose product overflows gives defaultValue.
    uint64_t getSizeValue(uint64_t defaultValue) const;
    // "true" or "false" in any case over the whole value, else defaultValue.
    bool getBooleanValue(bool defaultValue) const;
    // A level number 0..8, or a level name ("finest" 0 ... "none" 8) ignoring case over the whole
    // value; anything else (numbers outside 0..8 included) gives defaultValue.
    int32_t getLogLevelValue(int32_t defaultValue) const;
    // "host:port" split at the last ':' when the text after it is a port 1..65535; otherwise the
    // whole value is the host. The port is defaultValue's when none is given or it is invalid;
    // defaultValue's host is never used.
    EndPoint getHostPort(const EndPoint& defaultValue) const;

    // When the name is not empty and log accepts level, logs "C: " + indent blanks + "name = value";
    // then dumps every child with indent + 5. A null log logs nothing.
    void dump(util::Log* log, int32_t level, int32_t indent) const;

private:
    util::String name_;
    util::String value_;
    ConfigNode* parent_ = nullptr;
    ConfigNode* firstChild_ = nullptr;
    ConfigNode* lastChild_ = nullptr;
    ConfigNode* nextSibling_ = nullptr;
};

}  // namespace config
}  // namespace agent
