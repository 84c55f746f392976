/*
 * Walks a class file from its magic number through the constant pool to the interface list and
 * resolves the names found there against the pool. parse is the outer door: it runs
 * parseClassFile, turns a read past the end into an error message and then checks that the names
 * make sense. The reads move one shared position forward, so they must follow the order of the
 * class-file format. fail records an error without throwing, and the callers go by error_ or a
 * false result.
 */
#include "technology/java/ByteCodeParser.h"

#include <apr_pools.h>

#include "agent/DebugFlags.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology::java {

namespace {

// Constant pool tags as the JVM specification numbers them. The size of an entry follows from its
// tag, so a tag not listed here, such as 19 for a module, makes readConstantPool give up.
enum Tag : int32_t {
    UTF8 = 1,
    INTEGER = 3,
    FLOAT = 4,
    LONG = 5,
    DOUBLE = 6,
    CLASS = 7,
    STRING = 8,
    FIELD_REF = 9,
    METHOD_REF = 10,
    INTERFACE_METHOD_REF = 11,
    NAME_AND_TYPE = 12,
    METHOD_HANDLE = 15,
    METHOD_TYPE = 16,
    DYNAMIC = 17,
    INVOKE_DYNAMIC = 18,
};

const char* const INVALID_BYTE_CODE = "Invalid byte code";
const char* const INVALID_CLASS_INDEX = "Invalid class index. Corrupt image?";
const char* const INVALID_ENTRY = "Invalid constant pool entry. Corrupt image?";
const char* const CANNOT_READ_POOL = "Cannot read constant pool";

// The flag's value without a configuration: its default.
bool allowsDynamicInvocationByDefault() {
    static const bool allowed = agent::DebugFlags(nullptr).debugAllowJava8Native.get();
    return allowed;
}

// Null when there is no agent or it has no configuration; callers then use a default or do
// nothing.
agent::DebugFlags* debugFlagsOf(JavaAgent* agent) {
    if (agent == nullptr) agent = JavaAgent::getCurrent();
    JavaConfiguration* configuration = agent != nullptr ? agent->getJavaConfiguration() : nullptr;
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

}  // namespace

ByteCodeParser::ByteCodeParser(util::Log* log)
    : pool_(static_cast<apr_pool_t*>(nullptr), "ByteCodeParser_mpMemoryPool"), log_(log) {}

ByteCodeParser::~ByteCodeParser() = default;

// Does not stop the parsing by itself, and a later call replaces the message, so the last failure
// is the one reported.
void ByteCodeParser::fail(const char* message) {
    error_ = true;
    errorMessage_ = message;
}

void ByteCodeParser::logAt(int32_t level, const char* format, const char* argument) {
    if (util::Log::isLoggable(log_, level)) log_->log(level, format, argument);
}

uint8_t ByteCodeParser::readU1() {
    if (position_ < 0 || position_ >= classLength_) throw util::OutOfRangeException("Out of range");
    return classBytes_[position_++];
}

uint16_t ByteCodeParser::readU2() {
    // The high byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; the bytes CA FE must give 0xCAFE.
    uint16_t high = readU1();
    return static_cast<uint16_t>((high << 8) | readU1());
}

uint32_t ByteCodeParser::readU4() {
    uint32_t high = readU2();
    return (high << 16) | readU2();
}

// count comes from the file and can be up to 65535 for a text entry. At position 98 of 100, a skip
// of 5 stops at 100.
void ByteCodeParser::skip(int32_t count) {
    // Past the end the position stays at the end: the next read fails, and no sum overflows.
    position_ = count >= classLength_ - position_ ? classLength_ : position_ + count;
}

bool ByteCodeParser::readConstantPool(bool& dynamic) {
    const int32_t count = readU2();
    constantPool_.count = 0;
    constantPool_.allocated = 0;
    constantPool_.entries = nullptr;
    if (count > 0) {
        // The zero filling matters: bytes stays null in entries other than Utf8, and
        // resolveClassName relies on that to refuse them.
        void* memory = apr_pcalloc(pool_.getPool(), sizeof(ConstantPoolEntry) * static_cast<size_t>(count));
        if (memory == nullptr) return false;
        constantPool_.entries = static_cast<ConstantPoolEntry*>(memory);
        constantPool_.allocated = count;
    }
    constantPool_.count = count;
    for (int32_t index = 1; index < count; ++index) {
        ConstantPoolEntry& entry = constantPool_.entries[index];
        entry.tag = readU1();
        switch (entry.tag) {
            case UTF8:
                entry.length = readU2();
                entry.first = entry.length;
                entry.bytes = classBytes_ + position_;
                skip(entry.length);
                break;
            case INTEGER:
            case FLOAT:
                entry.first = readU2();
                entry.second = readU2();
                break;
            case LONG:
            case DOUBLE:
                entry.first = static_cast<int32_t>(readU4());
                entry.second = static_cast<int32_t>(readU4());
                // A long or double takes two slots. One at index 2 makes the loop go on at index
                // 4; without the extra step the later indexes would be off by one.
                ++index;
                break;
            case CLASS:
            case STRING:
            case METHOD_TYPE:
                entry.first = readU2();
                dynamic = dynamic || entry.tag == METHOD_TYPE;
                break;
            case FIELD_REF:
            case METHOD_REF:
            case INTERFACE_METHOD_REF:
            case NAME_AND_TYPE:
            case DYNAMIC:
            case INVOKE_DYNAMIC:
                entry.first = readU2();
                entry.second = readU2();
                dynamic = dynamic || entry.tag == DYNAMIC || entry.tag == INVOKE_DYNAMIC;
                break;
            case METHOD_HANDLE:
                entry.referenceKind = readU1();
                entry.first = readU2();
                dynamic = true;
                break;
            default:
                return false;
        }
    }
    return true;
}

bool ByteCodeParser::resolveClassName(uint16_t index, util::String& name) {
    const int32_t count = constantPool_.count;
    if (index == 0 || index >= count) {
        fail(INVALID_CLASS_INDEX);
        return false;
    }
    const int32_t nameIndex = constantPool_.entries[index].first;
    if (nameIndex <= 0 || nameIndex >= count) {
        fail(INVALID_CLASS_INDEX);
        return false;
    }
    const ConstantPoolEntry& entry = constantPool_.entries[nameIndex];
    // skip stops at the end of the buffer, but the entry keeps its declared length, so the text is
    // checked here. Ten bytes from offset 95 of a 100-byte file would end at 105 and are refused.
    const bool inside = entry.bytes != nullptr && entry.bytes >= classBytes_ &&
                        entry.bytes - classBytes_ < classLength_ &&
                        static_cast<int64_t>(entry.bytes - classBytes_) + entry.length <= classLength_;
    if (!inside || entry.tag < UTF8 || entry.tag > NAME_AND_TYPE) {
        fail(INVALID_ENTRY);
        return false;
    }
    name = util::String(reinterpret_cast<const char*>(entry.bytes), entry.length);
    return true;
}

void ByteCodeParser::parseClassFile(const uint8_t* bytes, int32_t length) {
    parseClassFile(bytes, length, nullptr);
}

void ByteCodeParser::parseClassFile(const uint8_t* bytes, int32_t length, JavaAgent* agent) {
    if (length <= 0 || bytes == nullptr || error_) {
        fail(INVALID_BYTE_CODE);
        return;
    }
    constantPool_ = ConstantPool();
    classBytes_ = bytes;
    classLength_ = length;
    position_ = 0;

    if (readU4() != MAGIC) {
        fail("Invalid byte code format");
        return;
    }
    skip(4);
    bool dynamic = false;
    if (!readConstantPool(dynamic)) {
        fail(CANNOT_READ_POOL);
        return;
    }
    // A refusal here does not end the parsing: the names are still read, so getClassName can tell
    // which class was refused, while error_ makes parse return false.
    if (dynamic) {
        agent::DebugFlags* flags = debugFlagsOf(agent);
        const bool allowed = 
            flags != nullptr ? flags->debugAllowJava8Native.get() : allowsDynamicInvocationByDefault();
        if (!allowed) fail("Java classes with \"invokedynamic\" are not supported, skipping class transformation");
    }
    accessFlags_ = readU2();
    if (!resolveClassName(readU2(), className_)) return;
    const uint16_t superIndex = readU2();
    // Index 0 means no superclass. The name then stays empty, and parse accepts that for
    // java/lang/Object alone.
    if (superIndex != 0 && !resolveClassName(superIndex, superClassName_)) return;
    const int32_t interfaces = readU2();
    interfaceNames_.reset(new util::String[interfaces > 0 ? interfaces : 1]);
    interfaceCount_ = interfaces;
    // A bad index ends the loop with the error set; the names after it stay empty although the
    // count still includes them.
    for (int32_t i = 0; i < interfaces; ++i) {
        if (!resolveClassName(readU2(), interfaceNames_[i])) break;
    }
}

bool ByteCodeParser::parse(const uint8_t* bytes, int32_t length, JavaAgent* agent) {
    if (bytes == nullptr || length <= 0) {
        fail(INVALID_BYTE_CODE);
        return false;
    }
    try {
        parseClassFile(bytes, length, agent);
    } catch (const util::OutOfRangeException&) {
        fail("Was trying to seek out of scope. Corrupt image?");
    }
    if (error_) return false;
    logAt(util::Log::FINEST, "BCP: Class: %s", className_.c_str());
    logAt(util::Log::FINEST, "BCP: + Super: %s", superClassName_.c_str());
    if (util::Log::isLoggable(log_, util::Log::FINEST)) {
        log_->log(util::Log::FINEST, "BCP: + AccessFlags: %04x", static_cast<unsigned>(accessFlags_));
    }
    if (className_.compareTo(util::String()) == 0) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) log_->log(util::Log::WARNING, "BCP: empty class name");
        fail("Missing class name after parsing");
        return false;
    }
    if (className_.compareTo(util::String("java/lang/Object")) == 0) return true;
    if (superClassName_.compareTo(util::String()) == 0) {
        logAt(util::Log::WARNING, "BCP: %s has no superclass", className_.c_str());
        fail("Missing super class");
        return false;
    }
    return true;
}

void ByteCodeParser::logExcludePatterns(JavaAgent* agent) {
    agent::DebugFlags* flags = debugFlagsOf(agent);
    if (flags == nullptr || !flags->debugExcludeNative || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    if (agent == nullptr) agent = JavaAgent::getCurrent();
    // agent is not null here: debugFlagsOf has found flags, and it takes them from this same agent
    // or from the current one.
    if (agent->getJavaConfiguration()->getExclusions() == nullptr) return;
    // A copy: the collector may append exclusions meanwhile.
    const auto exclusions = agent->copyExclusions();
    log_->log(util::Log::DEBUG, "%d exclude pattern:", static_cast<int>(exclusions.size()));
    for (size_t i = 0; i < exclusions.size(); ++i) {
        log_->log(util::Log::DEBUG, "\t[%d] %s: %s", static_cast<int>(i), exclusions[i].first.c_str(),
                  exclusions[i].second.c_str());
    }
}

}  // namespace technology::java
