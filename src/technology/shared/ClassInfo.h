// One loaded class as the instrumentation channel sends it back to the collector after a
// reconnect: name, class-file digest and length, source name, interface names, modifiers and the
// instrumented byte code. Not locked: the class table's lock guards it.
#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Bin;
}

namespace technology::shared {

class ClassInfo {
public:
    static constexpr int32_t DIGEST_SIZE = 16;

    // Copies every text and the DIGEST_SIZE digest bytes (a null digest reads as zeros). No byte
    // code; the last int starts at 0.
    ClassInfo(const char* name, const uint8_t* digest, int32_t length, const char* sourceName,
              const util::ArrayList<util::String>& interfaces, int32_t modifiers);
    // Deletes the byte code.
    ~ClassInfo();

    ClassInfo(const ClassInfo&) = delete;
    ClassInfo& operator=(const ClassInfo&) = delete;

    const util::String& getName() const { return name_; }
    const uint8_t* getBytes() const { return digest_; }
    int32_t getLength() const { return length_; }
    const util::String& getSourceName() const { return sourceName_; }
    const util::ArrayList<util::String>& getInterfaces() const { return interfaces_; }
    int32_t getModifiers() const { return modifiers_; }
    // Null while none is kept.
    const util::Bin* getBytecode() const { return bytecode_; }
    // Takes ownership and deletes the byte code it replaces.
    void setBytecode(util::Bin* bytecode);
    int32_t getValue() const { return value_; }
    void setValue(int32_t value) { value_ = value; }
    // The JVMTI object tag the class was registered under; 0 until then.
    int64_t getTag() const { return tag_; }
    void setTag(int64_t tag) { tag_ = tag; }

    // Frees the byte code; the texts stay (they are values).
    void release();

private:
    util::String name_;
    uint8_t digest_[DIGEST_SIZE] = {};
    int32_t length_;
    util::String sourceName_;
    util::ArrayList<util::String> interfaces_;
    util::Bin* bytecode_ = nullptr;
    int32_t modifiers_;
    int32_t value_ = 0;
    int64_t tag_ = 0;
};

}  // namespace technology::shared
