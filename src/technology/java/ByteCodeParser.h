// Reads just enough of a Java class file to name the class before it is defined: the class
// name, the super-class name, the access flags and the direct interfaces' names. Classes whose
// constant pool holds dynamic-invocation constants (tags 15 to 18) are refused unless the debug
// flag debugAllowJava8Native is set. Fields, methods and attributes are never read.
//
// Input comes from the JVM and from the collector: every index and length is checked, and a
// malformed file ends in an error message, never in a read past the buffer. The class bytes are
// not copied; only the names are.
//
// One parser per class file, on the loading thread. After any failure the error flag stays set
// and the parser refuses further input ("Invalid byte code").
#pragma once

#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::java {

class JavaAgent;

class ByteCodeParser {
public:
    static constexpr uint32_t MAGIC = 0xCAFEBABE;

    // One constant pool entry; zero-filled until read.
    struct ConstantPoolEntry {
        const uint8_t* bytes;  // Utf8 only: inside the class buffer, not copied
        uint16_t length;       // Utf8 only
        int32_t first;
        int32_t second;
        int32_t tag;
        uint8_t referenceKind;  // MethodHandle only
    };

    // log is the agent's (not owned; may be null).
    explicit ByteCodeParser(util::Log* log);
    virtual ~ByteCodeParser();
    ByteCodeParser(const ByteCodeParser&) = delete;
    ByteCodeParser& operator=(const ByteCodeParser&) = delete;

    // The validating entry of the class-file-load hooks: true when the file was read and names a
    // class with a super class (java/lang/Object needs none). Never throws (but std::bad_alloc).
    // agent gives the debug flags; null takes the current Java agent's.
    bool parse(const uint8_t* bytes, int32_t length, JavaAgent* agent);
    // Reads the file without the final name checks (the current Java agent's debug flags). A
    // read past the buffer escapes as util::OutOfRangeException.
    void parseClassFile(const uint8_t* bytes, int32_t length);

    const util::String& getClassName() const { return className_; }
    const util::String& getSuperClassName() const { return superClassName_; }
    uint16_t getAccessFlags() const { return accessFlags_; }
    int32_t getInterfaceCount() const { return interfaceCount_; }
    // Index in [0, getInterfaceCount()).
    const util::String& getInterfaceName(int32_t index) const { return interfaceNames_[index]; }
    // The getInterfaceCount() names in class-file order; null when there are none.
    const util::String* getInterfaceNames() const { return interfaceNames_.get(); }
    const uint8_t* getClassBytes() const { return classBytes_; }
    int32_t getClassLength() const { return classLength_; }
    bool hasError() const { return error_; }
    const util::String& getErrorMessage() const { return errorMessage_; }

    // With the debug flag debugExcludeNative: the configured exclusion patterns of agent's
    // configuration at debug level ("%d exclude pattern:", "\t[%d] %s: %s"), as they stand under
    // the agent's exclusion lock.
    void logExcludePatterns(JavaAgent* agent);

private:
    struct ConstantPool {
        ConstantPoolEntry* entries = nullptr;  // from the parser's pool
        int32_t allocated = 0;
        int32_t count = 0;  // constant_pool_count; index 0 is never valid
    };

    void parseClassFile(const uint8_t* bytes, int32_t length, JavaAgent* agent);
    void fail(const char* message);
    uint8_t readU1();
    uint16_t readU2();
    uint32_t readU4();
    void skip(int32_t count);
    bool readConstantPool(bool& dynamic);
    // The name a Class entry's index designates; false (error set) when an index or the name
    // entry is invalid.
    bool resolveClassName(uint16_t index, util::String& name);
    void logAt(int32_t level, const char* format, const char* argument);

    util::AprPool pool_;
    util::Log* log_;
    bool error_ = false;
    util::String errorMessage_;
    util::String className_;
    util::String superClassName_;
    int32_t interfaceCount_ = 0;
    std::unique_ptr<util::String[]> interfaceNames_;
    uint16_t accessFlags_ = 0;
    ConstantPool constantPool_;
    const uint8_t* classBytes_ = nullptr;
    int32_t classLength_ = 0;
    int32_t position_ = 0;
};

}  // namespace technology::java
