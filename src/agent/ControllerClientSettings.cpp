// The settings readers of the controller client: each decodes one collector settings message
// into locals and stores the result into the AgentParameters only after the whole message has
// been read, publishing every list whole.
#include <cstdint>

#include "agent/ControllerClient.h"
#include "agent/InjectionBehavior.h"
#include "agent/InjectionPattern.h"
#include "agent/JsAgentFeature.h"
#include "agent/KivoProperty.h"
#include "agent/SensorPatterns.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Log.h"

namespace agent {

using communication::Buffer;
using communication::ByteBuffer;

namespace {

// Smallest wire sizes of the entries, for count checks.
constexpr uint32_t PATTERN_BYTES = 1 + 2 + 4 + 2 + 4;
// Adds a third text and match to the 13 bytes of a pattern, giving 19. Each string counts as 2
// bytes here, the least it takes up when empty, so the sum is a lower bound for an entry and not
// its usual size.
constexpr uint32_t TRIPLE_BYTES = PATTERN_BYTES + 2 + 4;
constexpr uint32_t SHORT_PATTERN_BYTES = 1 + 2 + 4;
// Sums the id, two flags, the pattern count, the size flag and the size pattern count, 15 bytes in
// all, which is what an entry takes when both of its inner lists are empty.
constexpr uint32_t HEAP_ENTRY_BYTES = 4 + 1 + 1 + 4 + 1 + 4;
constexpr uint32_t INJECTION_SETTING_BYTES = 4 + 2 + 4 + 2;
// The key string plus the int32 lengths of the three script blocks, which may all be empty: 2 + 12
// = 14.
constexpr uint32_t FEATURE_BYTES = 2 + 3 * 4;
// Adds up the fields that readEndUserTaggingInfo reads for one application with empty strings and
// lists: 22 bytes through the options, 10 for the address and browser parts, 13 for the 64-bit
// value, pattern flag and pattern count, 2 flags, 20 for five integers, 2 for the version and 1
// for the last flag, so 70. It has to follow any change to those reads.
constexpr uint32_t APPLICATION_BYTES = 70;
// One range is two 16-byte addresses, its start and its end.
constexpr uint32_t IP_RANGE_BYTES = 32;
constexpr uint32_t BROWSER_MATCHER_BYTES = 5 * 4;
constexpr uint32_t KIVO_PATTERN_BYTES = 4 + 2;

// Entry kinds of the web request, web service and client-side messages.
constexpr uint8_t ENTRY_PATTERN = 0;
constexpr uint8_t ENTRY_ATTRIBUTE = 1;
// Accepted by readAspnetProperties alone; the web service and client-side readers treat this kind
// as invalid.
constexpr uint8_t ENTRY_OPTIONS = 16;

// The version that separates the two naming schemes of the JavaScript agent's scripts.
constexpr int32_t SPLIT_VERSION[4] = {6, 5, 0, 1031};

template <typename T>
using ListOf = util::ArrayList<T>;

// Fills the pattern in place, so that readTriple can use it for the base part of its larger type.
// The order of the reads is the wire order and must not change.
void readPatternInto(ByteBuffer& payload, SensorPatterns& pattern) {
    pattern.flag = payload.getBoolean();
    pattern.pattern1 = payload.getString();
    pattern.match1 = payload.getInt();
    pattern.pattern2 = payload.getString();
    pattern.match2 = payload.getInt();
}

SensorPatterns readPattern(ByteBuffer& payload) {
    SensorPatterns pattern;
    readPatternInto(payload, pattern);
    return pattern;
}

// The third text and match follow the five base fields on the wire, so the base part has to be
// read first.
SensorPatternTriple readTriple(ByteBuffer& payload) {
    SensorPatternTriple triple;
    readPatternInto(payload, triple);
    triple.pattern3 = payload.getString();
    triple.match3 = payload.getInt();
    return triple;
}

void logFine(util::Log* log, const char* format, int32_t value) {
    if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, format, static_cast<int>(value));
}

void logFine(util::Log* log, const char* text) {
    if (util::Log::isLoggable(log, util::Log::FINE)) log->logText(util::Log::FINE, text);
}

void logInvalidKind(util::Log* log, const char* format, int32_t kind) {
    if (util::Log::isLoggable(log, util::Log::WARNING)) log->log(util::Log::WARNING, format, static_cast<int>(kind));
}

// An int32 length n and n raw bytes as text; n of 0 or less gives the empty text. A length
// beyond what remains or the gzipped-form bound is logged and throws.
util::String readBlock(ByteBuffer& payload, util::Log* log) {
    const int32_t length = payload.getInt();
    // An empty block is legal and returns without a log entry; only the four length bytes have
    // been used up.
    if (length <= 0) return util::String();
    // The length is positive at this point, so the cast to unsigned keeps its value. Both bounds
    // are tested before the text is sized, so a wrong length can't cause a huge allocation.
    if (length > JsAgentFeature::MAX_GZIPPED_LENGTH || static_cast<uint32_t>(length) > payload.remaining()) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "ControllerClient: refusing JavaScript agent block of %d bytes (%u left)",
                     static_cast<int>(length), static_cast<unsigned>(payload.remaining()));
        }
        throw Buffer::BufferUnderflowException("payload block length out of range", payload.position(),
                                               payload.limit());
    }
    util::String text;
    // Sizes the text first, because the copy below writes exactly that many bytes straight into
    // its buffer.
    text.setLength(length);
    payload.get(reinterpret_cast<uint8_t*>(text.getBuffer()), static_cast<uint32_t>(length));
    return text;
}

}  // namespace

void ControllerClient::readSqlProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const bool flag1 = payload.getBoolean();
    const bool flag2 = payload.getBoolean();
    const int16_t value = payload.getShort();
    parameters.sqlFlag1 = flag1;
    parameters.sqlFlag2 = flag2;
    parameters.sqlValue = value;
}

void ControllerClient::readMsmqProperties(ByteBuffer& payload, AgentParameters& parameters) {
    // With a single byte to read, no local is needed: if the read throws, the assignment doesn't
    // take place.
    parameters.msmqValue = payload.get();
}

// Splits each wire entry into two records, one for each list. Both are added in the same pass, so
// entry i of one list belongs to entry i of the other and carries the same id.
void ControllerClient::readHeapProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const int32_t count = checkCountOrZero(payload, payload.getInt(), HEAP_ENTRY_BYTES, "heap property");
    ListOf<HeapProperty> heap(static_cast<uint64_t>(count));
    ListOf<HeapSizeProperty> heapSize(static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        HeapProperty property;
        property.id = payload.getInt();
        property.flag1 = payload.getBoolean();
        property.flag2 = payload.getBoolean();
        const int32_t patterns = checkCountOrZero(payload, payload.getInt(), PATTERN_BYTES, "heap pattern");
        for (int32_t j = 0; j < patterns; ++j) property.patterns.add(readPattern(payload));
        HeapSizeProperty size;
        // The id is on the wire only once, so the size record copies it from the property read
        // just before.
        size.id = property.id;
        size.flag = payload.getBoolean();
        const int32_t entries = checkCountOrZero(payload, payload.getInt(), SHORT_PATTERN_BYTES, "heap size pattern");
        for (int32_t j = 0; j < entries; ++j) {
            // These entries carry only a flag, one text and one match; the second text and match
            // keep what the SensorPatterns constructor gives them.
            SensorPatterns pattern;
            pattern.flag = payload.getBoolean();
            pattern.pattern1 = payload.getString();
            pattern.match1 = payload.getInt();
            size.patterns.add(pattern);
        }
        heap.add(property);
        heapSize.add(size);
    }
    parameters.heapProperties.publish(heap);
    parameters.heapSizeProperties.publish(heapSize);
}

// A negative count means that neither the first flag nor any entries follow. The flag then keeps
// its current value while the pattern list is still replaced by an empty one. With a count of 0
// the flag is on the wire and is read.
bool ControllerClient::readExceptionProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const bool flag2 = payload.getBoolean();
    const bool flag3 = payload.getBoolean();
    const int32_t value1 = payload.getInt();
    const int32_t value2 = payload.getInt();
    const int32_t count = payload.getInt();
    ListOf<SensorPatterns> patterns;
    // Starts from the current value so that the store further down changes nothing when the
    // message leaves this flag out.
    bool flag1 = parameters.exceptionFlag1;
    if (count >= 0) {
        checkCount(payload, count, PATTERN_BYTES, "exception pattern");
        flag1 = payload.getBoolean();
        for (int32_t i = 0; i < count; ++i) patterns.add(readPattern(payload));
    }
    parameters.exceptionFlag2 = flag2;
    parameters.exceptionFlag3 = flag3;
    parameters.exceptionValue1 = value1;
    parameters.exceptionValue2 = value2;
    parameters.exceptionFlag1 = flag1;
    parameters.exceptionPatterns.publish(patterns);
    if (count < 0) {
        logFine(log(), "No Exception Property entries received");
    } else {
        logFine(log(), "Read %i Exception Property entries", count);
    }
    return true;
}

// A negative count ends the message: the patterns are emptied and loggingFlag stays as it was. A
// count of 0 also empties the patterns, but the flag byte follows and is stored.
bool ControllerClient::readLoggingProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const int32_t count = payload.getInt();
    ListOf<SensorPatternTriple> patterns;
    if (count < 0) {
        parameters.loggingPatterns.publish(patterns);
        logFine(log(), "No Logging Property entries received");
        return true;
    }
    checkCount(payload, count, TRIPLE_BYTES, "logging pattern");
    const bool flag = payload.getBoolean();
    for (int32_t i = 0; i < count; ++i) patterns.add(readTriple(payload));
    parameters.loggingFlag = flag;
    parameters.loggingPatterns.publish(patterns);
    logFine(log(), "Read %i Logging Property entries", count);
    return true;
}

// The result tells the caller whether the two leading flags changed. WEBREQUEST_NONE covers two
// cases with different effects: a negative count clears both lists and the received mark, while an
// unknown entry kind leaves all parameters as they were.
int32_t ControllerClient::readAspnetProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const int32_t count = payload.getInt();
    ListOf<SensorPatterns> patterns;
    ListOf<SensorAttribute> attributes;
    if (count < 0) {
        parameters.webRequestInfoReceived = false;
        parameters.webRequestPatterns.publish(patterns);
        parameters.webRequestAttributes.publish(attributes);
        logFine(log(), "No web request property entries received");
        return WEBREQUEST_NONE;
    }
    // Entries differ in size by kind, so the check uses the one byte that each surely has, its
    // kind.
    checkCount(payload, count, 1, "web request property");
    const bool flag1 = payload.getBoolean();
    const bool flag2 = payload.getBoolean();
    // The options are optional on the wire, so they start from the current values and survive a
    // message without an options entry. If several such entries arrive, the last one wins.
    bool option1 = parameters.webRequestOption1;
    bool option2 = parameters.webRequestOption2;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t kind = payload.get();
        if (kind == ENTRY_PATTERN) {
            patterns.add(readPattern(payload));
        } else if (kind == ENTRY_ATTRIBUTE) {
            SensorAttribute attribute;
            attribute.kind = payload.getInt();
            attribute.text1 = payload.getString();
            attribute.text2 = payload.getString();
            attributes.add(attribute);
        } else if (kind == ENTRY_OPTIONS) {
            option1 = payload.getBoolean();
            option2 = payload.getBoolean();
        } else {
            // The entry's body is unknown, so nothing after it can be read in step.
            logInvalidKind(log(), "Controller::readAspnetProperties(): Read invalid web request property from "
                                  "controller (%i)",
                           kind);
            return WEBREQUEST_NONE;
        }
    }
    // Has to be worked out before the stores below, which overwrite the old flags. Changes in the
    // options, patterns or attributes don't count towards the result.
    const bool changed = flag1 != parameters.webRequestFlag1.load() || flag2 != parameters.webRequestFlag2.load();
    parameters.webRequestFlag1 = flag1;
    parameters.webRequestFlag2 = flag2;
    parameters.webRequestOption1 = option1;
    parameters.webRequestOption2 = option2;
    parameters.webRequestPatterns.publish(patterns);
    parameters.webRequestAttributes.publish(attributes);
    // Set after the lists have been published, so the mark doesn't announce settings that are
    // still to be stored.
    parameters.webRequestInfoReceived = true;
    logFine(log(), "Read %i web request property entries", count);
    return changed ? WEBREQUEST_FLAGS_CHANGED : WEBREQUEST_FLAGS_UNCHANGED;
}

// Only the flag is kept from this message. The entries are still decoded to check their kinds, and
// a negative count leaves the flag untouched.
bool ControllerClient::readWebserviceProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const int32_t count = payload.getInt();
    if (count < 0) {
        logFine(log(), "Read no Webservice Property entries");
        return true;
    }
    checkCount(payload, count, 1, "webservice property");
    const bool flag = payload.getBoolean();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t kind = payload.get();
        if (kind == 0) {
            readPattern(payload);  // read past, not kept
        } else if (kind == 1) {
            // An attribute here is one integer and one string, a string shorter than in the web
            // request message, so the two readers can't share this branch.
            payload.getInt();
            payload.getString();
        } else {
            logInvalidKind(log(), "Controller::readWebserviceProperties(): Read invalid Webservice Property from "
                                  "controller (%i)",
                           kind);
            // Leaves before the store below, so an unknown kind keeps the old flag.
            return true;
        }
    }
    parameters.webserviceFlag = flag;
    logFine(log(), "Read %i Webservice Property entries", count);
    return true;
}

// The short comes before the count and is therefore stored even when the count is negative; in
// that case the flag isn't on the wire and keeps its value. An unknown entry kind stores nothing,
// not even the short.
bool ControllerClient::readClientSideWebrequestProperties(ByteBuffer& payload, AgentParameters& parameters) {
    const int16_t value = payload.getShort();
    const int32_t count = payload.getInt();
    ListOf<SensorPatterns> patterns;
    if (count < 0) {
        parameters.clientSideInfoReceived = false;
        parameters.clientSideValue = value;
        parameters.clientSidePatterns.publish(patterns);
        logFine(log(), "No client side web request property entries received");
        return true;
    }
    checkCount(payload, count, 1, "client side web request property");
    const bool flag = payload.getBoolean();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t kind = payload.get();
        if (kind != ENTRY_PATTERN) {
            logInvalidKind(log(), "Controller::readClientSideWebrequestProperties(): Read invalid client side web "
                                  "request property from controller (%i)",
                           kind);
            return true;
        }
        patterns.add(readPattern(payload));
    }
    parameters.clientSideValue = value;
    parameters.clientSideFlag = flag;
    parameters.clientSidePatterns.publish(patterns);
    parameters.clientSideInfoReceived = true;
    logFine(log(), "Read %i client side web request property entries", count);
    return true;
}

void ControllerClient::readSessionRecordingName(ByteBuffer& payload, AgentParameters& parameters) {
    parameters.sessionRecordingName.publish(payload.getString());
}

// The two strings and the second flag are on the wire only when the first flag is true. Otherwise
// all three settings are reset, which also clears a name stored earlier by
// readSessionRecordingName.
void ControllerClient::readSessionRecordingState(ByteBuffer& payload, AgentParameters& parameters) {
    if (payload.getBoolean()) {
        const util::String text = payload.getString();
        const util::String name = payload.getString();
        const bool flag = payload.getBoolean();
        parameters.sessionRecordingText.publish(text);
        parameters.sessionRecordingName.publish(name);
        parameters.sessionRecordingFlag = flag;
    } else {
        parameters.sessionRecordingText.publish(util::String());
        parameters.sessionRecordingName.publish(util::String());
        parameters.sessionRecordingFlag = false;
    }
}

void ControllerClient::readKivoDebuggingState(ByteBuffer& payload, AgentParameters& parameters) {
    // Stays empty when the leading flag is false, so publishing it clears the previous state.
    util::String state;
    if (payload.getBoolean()) state = payload.getString();
    parameters.kivoDebuggingState.publish(state);
}

// The two lists follow each other on the wire, each with its own count. Both are read before
// either is published, so a message that breaks off in the second list doesn't replace the first.
void ControllerClient::readHeadersList(ByteBuffer& payload, AgentParameters& parameters) {
    ListOf<util::String> lists[2];
    for (auto& list : lists) {
        const int32_t count = checkCountOrZero(payload, payload.getInt(), 2, "header");
        for (int32_t i = 0; i < count; ++i) list.add(payload.getString());
    }
    parameters.headersList1.publish(lists[0]);
    parameters.headersList2.publish(lists[1]);
}

// The lowest two bits of the leading integer say which parts follow: 1 for the mode and its two
// flags, 2 for the list of specific settings, 3 for both in that order. A part that is absent
// resets its outputs: the mode becomes "auto", flagA false, flagB true, and the settings empty.
void ControllerClient::readInjectionMode(ByteBuffer& payload, util::String& mode, bool& flagA, bool& flagB,
                                         SpecificInjectionSettings& settings) {
    util::String readMode("auto");
    bool readFlagA = false;
    bool readFlagB = true;
    SpecificInjectionSettings readSettings;
    const int32_t flags = payload.getInt();
    if ((flags & 1) != 0) {
        readFlagA = payload.getBoolean();
        readMode = payload.getString();
        readFlagB = payload.getBoolean();
    }
    if ((flags & 2) != 0) {
        const int32_t count = checkCountOrZero(payload, payload.getInt(), INJECTION_SETTING_BYTES, "injection setting");
        for (int32_t i = 0; i < count; ++i) {
            // The match type comes before its pattern text on the wire, the reverse of the
            // argument order of fromCollectorType.
            const int32_t match = payload.getInt();
            const util::String pattern = payload.getString();
            const int32_t type = payload.getInt();
            const util::String text = payload.getString();
            readSettings.addSetting(InjectionPattern::fromCollectorType(pattern, match), InjectionBehavior(type, text));
        }
    }
    mode = readMode;
    flagA = readFlagA;
    flagB = readFlagB;
    // Cleared only now that all reads have succeeded, then refilled entry by entry from the local
    // copy. Without the clear, settings from an earlier message would remain next to the new ones.
    settings.clear();
    for (uint64_t i = 0; i < readSettings.size(); ++i) {
        const SpecificInjectionSettings::Setting& setting = readSettings.get(i);
        settings.addSetting(setting.pattern, setting.behavior);
    }
}

// Reads the script features, two texts and then the applications. Values out of range are replaced
// and an application with an unusable version is dropped, while a message that can't be read to
// its end throws before anything is published.
void ControllerClient::readEndUserTaggingInfo(ByteBuffer& payload, AgentParameters& parameters) {
    // Remains empty when the leading flag is false, so publishing it removes the features of an
    // earlier message.
    ListOf<JsAgentFeature> features;
    if (payload.getBoolean()) {
        const int32_t count = checkCountOrZero(payload, payload.getInt(), FEATURE_BYTES, "JavaScript agent feature");
        for (int32_t i = 0; i < count; ++i) {
            const util::String key = payload.getString();
            // The three blocks have no tags and are told apart only by their order: minified,
            // debug, gzipped.
            const util::String minified = readBlock(payload, log());
            const util::String debug = readBlock(payload, log());
            const util::String gzipped = readBlock(payload, log());
            features.add(JsAgentFeature(key, minified, debug, gzipped));
        }
    }
    const util::String text1 = payload.getString();
    const util::String text2 = payload.getString();

    const int32_t count = checkCountOrZero(payload, payload.getInt(), APPLICATION_BYTES, "end-user application");
    ListOf<KivoProperty> applications(static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        KivoProperty application;
        application.name = payload.getString();
        application.isDefaultApplication = payload.getBoolean();
        application.debug = payload.getBoolean();
        int32_t mode = payload.getInt();
        // An unknown mode doesn't cost the application its other settings; it is logged and
        // replaced by ACTIVE.
        if (mode < KivoProperty::MODE_ACTIVE || mode > KivoProperty::MODE_OFF) {
            if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                log()->log(util::Log::WARNING, "received invalid/unsupported KIVO mode %d; resetting it to ACTIVE",
                           static_cast<int>(mode));
            }
            mode = KivoProperty::MODE_ACTIVE;
        }
        application.mode = mode;
        int32_t strategy = payload.getInt();
        // Accepts 1, 2 and 3; a 0 or a 4, for example, is logged and becomes STRATEGY_SYNC.
        if (strategy < 1 || strategy > 3) {
            if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                log()->log(util::Log::WARNING, "received invalid/unsupported injection strategy %d; setting it to SYNC",
                           static_cast<int>(strategy));
            }
            strategy = KivoProperty::STRATEGY_SYNC;
        }
        application.injectionStrategy = strategy;
        application.text1 = payload.getString();
        application.agentKey = payload.getString();
        application.agentPath = payload.getString();
        application.text4 = payload.getString();
        application.options = payload.getString();
        // Not a wire field: it is derived from the options string just read, so it must come after
        // that read.
        application.monitorName = findMonitorName(application.options);

        application.includeAllIps = payload.getBoolean();
        const int32_t ranges = checkCountOrZero(payload, payload.getInt(), IP_RANGE_BYTES, "address range");
        for (int32_t j = 0; j < ranges; ++j) {
            uint8_t bytes[16];
            payload.get(bytes, sizeof bytes);
            // Starts and ends go into separate lists, so range j is made up of element j of both;
            // the two must always grow together.
            application.ipRangeStarts.add(ByteArray<16>(bytes));
            payload.get(bytes, sizeof bytes);
            application.ipRangeEnds.add(ByteArray<16>(bytes));
        }
        application.browserMatcherFlag = payload.getBoolean();
        const int32_t matchers = checkCountOrZero(payload, payload.getInt(), BROWSER_MATCHER_BYTES, "browser matcher");
        for (int32_t j = 0; j < matchers; ++j) {
            // The five values are read into locals first because C++ leaves the order in which
            // arguments are evaluated open; reads placed inside the constructor call could swap
            // them.
            const int32_t v1 = payload.getInt();
            const int32_t v2 = payload.getInt();
            const int32_t v3 = payload.getInt();
            const int32_t v4 = payload.getInt();
            const int32_t v5 = payload.getInt();
            application.browserMatchers.add(BrowserMatcherDesc(v1, v2, v3, v4, v5));
        }
        application.value64 = payload.getLong();
        application.patternFlag = payload.getBoolean();
        const int32_t patterns = checkCountOrZero(payload, payload.getInt(), KIVO_PATTERN_BYTES, "end-user pattern");
        for (int32_t j = 0; j < patterns; ++j) {
            SensorPatterns pattern;
            // Only a match and a text are on the wire. The flag and the second match are fixed
            // here, which fills the record out to the common pattern form.
            pattern.flag = true;
            pattern.match1 = payload.getInt();
            pattern.pattern1 = payload.getString();
            pattern.match2 = 1;
            application.patterns.add(pattern);
        }
        application.flagB = payload.getBoolean();
        application.flagC = payload.getBoolean();
        application.int1 = payload.getInt();
        application.captureMobileLifecycles = payload.getInt();
        application.captureMobileCrashes = payload.getInt();
        application.captureMobileErrors = payload.getInt();
        application.int5 = payload.getInt();
        // The version is kept as text and split only after secureCookie has been read. A rejected
        // application has then been read in full, and the next one starts at the right byte.
        const util::String version = payload.getString();
        application.secureCookie = payload.getBoolean();

        const char* error = nullptr;
        if (!splitJsAgentVersion(version, application.versionPrefix, application.versionSuffix, &error)) {
            if (util::Log::isLoggable(log(), util::Log::SEVERE)) {
                log()->log(util::Log::SEVERE, "Exception adding KIVO property - ignoring: %s %s", error,
                           version.c_str());
            }
            // Drops this application alone; those before and after it are still published, so the
            // list can be shorter than the count.
            continue;
        }
        applications.add(application);
    }
    parameters.jsAgentFeatures.publish(features);
    parameters.endUserText1.publish(text1);
    parameters.endUserText2.publish(text2);
    parameters.kivoProperties.publish(applications);
}

// Turns a four-part version into the prefix and suffix used in script names. Up to and including
// 6.5.0.1031, the first three numbers are joined as the prefix and the fourth is the suffix, so
// that version gives "650" and "1031". Later versions get an empty prefix and one combined number.
// On failure it returns false with prefix and suffix unchanged, and sets error if the pointer
// isn't null.
bool ControllerClient::splitJsAgentVersion(const util::String& version, util::String& prefix,
                                           util::String& suffix, const char** error) {
    util::ArrayList<util::String> parts(4);
    version.split('.', false, parts);
    if (parts.size() != 4) {
        if (error != nullptr) *error = "Unable to split version";
        return false;
    }
    int32_t numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (!util::String::parseInt(parts.get(static_cast<uint64_t>(i)).c_str(), numbers[i])) {
            if (error != nullptr) *error = "Unable to parse version";
            return false;
        }
    }
    int comparison = 0;
    for (int i = 0; i < 4 && comparison == 0; ++i) {
        if (numbers[i] != SPLIT_VERSION[i]) comparison = numbers[i] > SPLIT_VERSION[i] ? 1 : -1;
    }
    if (comparison > 0) {
        int64_t combined = 0;
        // Gives each of the last three numbers four decimal digits: 6.5.0.1032 becomes
        // 6000000000000 + 500000000 + 0 + 1032 = 6000500001032.
        const int64_t scales[4] = {1000000000000LL, 100000000LL, 10000LL, 1LL};
        for (int i = 0; i < 4; ++i) {
            int64_t term = 0;
            // A first number above 9223372 no longer fits into 64 bits once scaled, so both steps
            // are checked and such a version is refused instead of wrapping round.
            if (__builtin_mul_overflow(static_cast<int64_t>(numbers[i]), scales[i], &term) ||
                __builtin_add_overflow(combined, term, &combined)) {
                if (error != nullptr) *error = "Unable to parse version";
                return false;
            }
        }
        prefix = util::String();
        suffix = util::String::valueOf(combined);
    } else {
        prefix = util::String::valueOf(numbers[0]) + util::String::valueOf(numbers[1]) +
                 util::String::valueOf(numbers[2]);
        suffix = util::String::valueOf(numbers[3]);
    }
    return true;
}

// Looks through the pieces between '|' for the first that starts with "reportUrl=". For
// "a=1|reportUrl=mon|b=2" the result is "mon"; without such a piece it is the default name.
util::String ControllerClient::findMonitorName(const util::String& options) {
    util::ArrayList<util::String> pieces(8);
    options.split('|', false, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        const util::String& piece = pieces.get(i);
        if (!piece.startsWith("reportUrl=")) continue;
        // Cuts after the first '=', which is the one that ends the key, so further '=' signs in
        // the value are kept.
        const util::String name = piece.substring(piece.indexOf('=') + 1);
        if (!name.isEmpty()) return name;
        // An empty value ends the search and gives the default name; a later reportUrl piece isn't
        // considered.
        break;
    }
    return util::String(KivoProperty::DEFAULT_MONITOR_NAME);
}

}  // namespace agent
