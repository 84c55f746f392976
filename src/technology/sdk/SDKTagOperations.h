// The native kit's tag operations: reading, converting and accepting trace tags, starting and
// ending server paths, and reporting links of outgoing calls. Each acts on the calling thread's
// trace tag of the agent; the events go through the agent's event sender (sub-agent -1, tagging
// sensor 102, tick count 0 = now).
//
// Threads: any application thread; nothing here is shared between threads but the agent's
// atomic counters and its event sender. No operation throws: exceptions are logged at severe
// and give -1 (or nothing). Except for getTagSize, tagToString, stringToTag and isTagValid, an
// operation does nothing (or returns -1) while the agent is not active.
#pragma once

#include <cstdint>

namespace technology {
namespace sdk {

class SDKAgent;

class SDKTagOperations {
public:
    static constexpr int32_t TAG_SIZE = 30;
    static constexpr uint8_t TAGGING_SENSOR_ID = 102;
    // Link types of the custom-link event.
    static constexpr int32_t CUSTOM_LINK_SYNCHRONOUS = 0;
    static constexpr int32_t CUSTOM_LINK_ASYNCHRONOUS = 1;

    // 30.
    static int32_t getTagSize();
    // The text form of a binary tag into buffer; the text length, or -1 (null arguments, bad
    // header, buffer too small).
    static int32_t tagToString(const unsigned char* tag, char* buffer, uint64_t size);
    // The binary form of a text tag into buffer (server id not checked); 30, or -1.
    static int32_t stringToTag(const char* text, unsigned char* buffer, uint64_t size);
    // 1 when tag is a binary tag of this agent's collector with a tag id, else 0.
    static int32_t isTagValid(SDKAgent& agent, const unsigned char* tag);

    // The thread's tag in binary form (an unset tag when the thread has none), advancing its
    // sequence number; 30, or -1 for a null buffer or a size below 30.
    static int32_t getTag(SDKAgent& agent, unsigned char* buffer, uint64_t size);
    // The same in text form with its terminating zero; the bytes written, or -1.
    static int32_t getTagAsString(SDKAgent& agent, char* buffer, uint64_t size);
    // Makes the thread's tag continue a received tag; 0, or -1 (invalid, another collector's,
    // unset tag id, no thread tag).
    static int32_t setTag(SDKAgent& agent, const unsigned char* tag);
    static int32_t setTagFromString(SDKAgent& agent, const char* text);
    // Makes the thread's tag continue from custom tag bytes, which the caller keeps valid until
    // the server start; the length, or -1 (none, longer than INT32_MAX, no thread tag).
    static int32_t setCustomTag(SDKAgent& agent, const unsigned char* bytes, uint64_t length);

    // StartPath, or StartLinkedRootPath after setCustomTag.
    static void startServerChainlet(SDKAgent& agent);
    // EndPath of a linked path, then the thread's tag is reset.
    static void endServerChainlet(SDKAgent& agent);

    // InsertLink (synchronous nonzero) or InsertAsyncLink for the tag received back from the
    // called side; nothing for a null tag, another path's tag or a blocked thread tag.
    static void linkClientChainlet(SDKAgent& agent, int32_t synchronous, const unsigned char* tag);
    static void linkClientChainletFromString(SDKAgent& agent, int32_t synchronous, const char* text);
    // InsertCustomLink with the next sequence number of the thread's tag.
    static void linkClientChainletByCustomTag(SDKAgent& agent, int32_t synchronous, const unsigned char* bytes,
                                              uint64_t length);

private:
    SDKTagOperations() = delete;
};

}  // namespace sdk
}  // namespace technology
