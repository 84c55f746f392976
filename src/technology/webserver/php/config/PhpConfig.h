// The PHP agent's part of the web-server configuration: the PHP functions and methods to capture,
// the loggers to follow, the sensor switches and limits, and the revision that invalidates the
// PHP agent's cached sampling data. The Apache and IIS sub-agents carry it unread.
//
// Threads: as every attribute, one thread at a time.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "technology/webserver/config/Attribute.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::php::config {

using agent::communication::AbstractByteBuffer;
using technology::ws::config::Attribute;
using technology::ws::config::AttributeCollection;
using technology::ws::config::BoolAttribute;
using technology::ws::config::IntAttribute;
using technology::ws::config::LongAttribute;
using technology::ws::config::StringListAttribute;

struct InternalFunction {
    util::String name;
    int32_t value = 0;
    util::String text;
    bool flag = false;
    util::ArrayList<int32_t> ids;
};

// Internal methods and user functions: the class or file it belongs to, then the function.
struct InternalMethod {
    util::String owner;
    int32_t ownerValue = 0;
    InternalFunction function;
};
using UserFunction = InternalMethod;

struct UserMethod {
    util::String owner;
    int32_t ownerValue = 0;
    util::String secondOwner;
    int32_t secondOwnerValue = 0;
    InternalFunction function;
};

struct PhpLogger {
    int32_t id = 0;
    util::ArrayList<int32_t> values;
};

// A list of entries: count, then each entry. Texts are tagged UTF-8 strings, or in the compact
// form 16-bit-length strings.
template <typename Entry>
class PhpEntryListAttribute : public Attribute<util::ArrayList<Entry>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override { readEntries(buffer, false); }
    virtual void readFromCompact(AbstractByteBuffer& buffer) { readEntries(buffer, true); }
    // Drops the entries, reads the count (below 1: no entries) and each entry. A count or id
    // count beyond what the buffer still holds raises the buffer's corruption exception.
    virtual void readEntries(AbstractByteBuffer& buffer, bool compact);
};

using PhpInternalFunctionsAttribute = PhpEntryListAttribute<InternalFunction>;
using PhpInternalMethodsAttribute = PhpEntryListAttribute<InternalMethod>;
// The same layout as internal methods; a class of its own so the lists cannot be mixed up.
class PhpUserFunctionsAttribute : public PhpEntryListAttribute<UserFunction> {};
using PhpUserMethodsAttribute = PhpEntryListAttribute<UserMethod>;

class PhpLoggerAttribute : public Attribute<util::ArrayList<PhpLogger>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
    // True when the first logger with that id holds value.
    bool contains(int32_t id, int32_t value) const;
};

class PhpConfig : public AttributeCollection {
public:
    static constexpr int32_t MEMBER_COUNT = 30;

    // The recovery revision starts as the clock's time in seconds.
    explicit PhpConfig(platform::Clock& clock = platform::Clock::system());

    PhpInternalFunctionsAttribute internalFunctions;
    PhpInternalMethodsAttribute internalMethods;
    PhpUserFunctionsAttribute userFunctions;
    PhpUserMethodsAttribute userMethods;
    BoolAttribute option5;
    BoolAttribute option6;
    BoolAttribute option7;
    BoolAttribute furtherSensorGroup1;
    BoolAttribute furtherSensorGroup2;
    BoolAttribute sensorGroup1;
    BoolAttribute sensorGroup2;
    BoolAttribute sensorGroup3;
    BoolAttribute sensorGroup4;
    BoolAttribute furtherSensorGroup3;
    BoolAttribute furtherSensorGroup4;
    IntAttribute sensorGroupLimit1;
    IntAttribute sensorGroupLimit2;
    IntAttribute sensorGroupLimit3;
    IntAttribute sensorGroupLimit4;
    IntAttribute option20;
    BoolAttribute option21;
    IntAttribute stringCaptureLength;
    BoolAttribute option23;
    IntAttribute option24;
    BoolAttribute namedSensorGroup;
    PhpLoggerAttribute loggers;
    StringListAttribute namedSensorGroupNames;
    IntAttribute autosensorRate;
    LongAttribute samplingParameter;
    IntAttribute recoveryRevision;
};

}  // namespace technology::php::config
