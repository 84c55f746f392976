/*
 * Carries a traced path from one process to the next by handing out, accepting and reporting the
 * calling thread's TraceTag. The calling side sends the tag from getTag or getTagAsString and
 * reports the call with linkClientChainlet. The called side accepts an incoming tag with one of
 * the set operations, before startServerChainlet sends the start event; endServerChainlet then
 * sends the end event and resets the tag. What joins these calls is kept in the thread's tag: its
 * link type picks the start event, its sequence number goes out with it, and its count gathers
 * links that were not sent.
 */
#include "technology/sdk/SDKTagOperations.h"

#include <cinttypes>
#include <cstring>
#include <exception>
#include <limits>

#include "agent/TraceTag.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "technology/sdk/NativeKitLog.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/InsertAsyncLinkEventProvider.h"
#include "technology/shared/event/InsertCustomLinkEventProvider.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/StartLinkedRootPathEventProvider.h"
#include "technology/shared/event/StartPathEventProvider.h"
#include "util/Log.h"

namespace technology {
namespace sdk {

using agent::TraceTag;
namespace se = technology::shared::event;

namespace {

// Size of the stack buffers that formatTag fills for log lines; a tag text that does not fit is
// logged as an empty string.
constexpr uint64_t TAG_TEXT_SIZE = 256;

// Reads only the first two bytes, version and then size, and tests for null first, so callers may
// pass a null tag. No length comes with the pointer: the caller must own a full binary tag,
// because fromBinary is later given the same bare pointer.
bool hasValidHeader(const unsigned char* tag) {
    return tag != nullptr && tag[0] == TraceTag::VERSION && tag[1] == TraceTag::BINARY_SIZE;
}

// The binary form of tag into out; false when it could not be written.
bool writeBinary(const TraceTag& tag, unsigned char* out) {
    // Goes through a temporary buffer of exactly TAG_SIZE bytes. If the buffer reports fewer than
    // 30 remaining bytes after toBinary, the write counts as incomplete and out is left untouched.
    agent::communication::ByteBuffer buffer(SDKTagOperations::TAG_SIZE);
    tag.toBinary(&buffer);
    if (buffer.remaining() < static_cast<uint32_t>(SDKTagOperations::TAG_SIZE)) return false;
    memcpy(out, buffer.array(), SDKTagOperations::TAG_SIZE);
    return true;
}

// The text form of a binary tag, "" when it cannot be formatted.
void formatTag(const unsigned char* tag, char (&text)[TAG_TEXT_SIZE]) {
    // The parameter is a reference to an array, so sizeof(text) is 256; with a plain pointer it
    // would be the size of the pointer. Ending the text at its first byte on failure lets callers
    // print it without checking a result.
    if (TraceTag::formatTagString(tag, text, sizeof(text)) < 0) text[0] = '\0';
}

// The shared debug line of the tag operations for binary, with the tag object when there is one.
void tagDebugLine(SDKAgent& agent, const char* operation, const unsigned char* binary, const TraceTag* tag) {
    // Tested before any formatting, so the text is built only when the line will be wanted.
    if (!NativeKitLog::isTaggingDebug(agent)) return;
    char text[TAG_TEXT_SIZE];
    formatTag(binary, text);
    if (tag != nullptr) {
        NativeKitLog::tagging(agent, "nxi.%s: tag_id=%d, tag=%s", operation, tag->getTagId(), text);
    } else {
        NativeKitLog::tagging(agent, "nxi.%s: tag=%s", operation, text);
    }
}

// Continues the thread's tag from received; -1 when received has no tag id.
int32_t continueFrom(TraceTag& threadTag, const TraceTag& received) {
    // Tested before the copy, so a received tag without an id does not overwrite what the thread's
    // tag holds.
    if (!received.hasTag()) return -1;
    threadTag.copyFrom(received, -1);
    return 0;
}

}  // namespace

int32_t SDKTagOperations::getTagSize() { return TAG_SIZE; }

// Takes no agent and therefore works in any agent state. The header is checked before formatting,
// and formatTagString's own result, including its failure value, goes back to the caller
// unchanged.
int32_t SDKTagOperations::tagToString(const unsigned char* tag, char* buffer, uint64_t size) {
    if (tag == nullptr || buffer == nullptr || !hasValidHeader(tag)) return -1;
    return TraceTag::formatTagString(tag, buffer, size);
}

// The size is compared as unsigned 64 bit before parsing starts, so a buffer of 29 bytes is
// refused and one of 30 is accepted.
int32_t SDKTagOperations::stringToTag(const char* text, unsigned char* buffer, uint64_t size) {
    if (text == nullptr || buffer == nullptr || size < static_cast<uint64_t>(TAG_SIZE)) return -1;
    return TraceTag::parseTagString(text, buffer, size);
}

// Tests run from cheap to costly: null, then the two header bytes, then a full parse into a
// temporary TraceTag. The thread's own tag is neither read nor changed, and the active state is
// not asked for. Each refusal logs its own reason, and an exception ends in the same 0 as an
// invalid tag.
int32_t SDKTagOperations::isTagValid(SDKAgent& agent, const unsigned char* tag) {
    try {
        if (tag == nullptr) {
            NativeKitLog::tagging(agent, "nxi.is_tag_valid: %s", "tag is invalid (tag=<null>)");
            return 0;
        }
        if (!hasValidHeader(tag)) {
            NativeKitLog::tagging(agent, "nxi.is_tag_valid: %s", "tag is invalid (corrupted buffer content)");
            return 0;
        }
        TraceTag received(&agent, -1);
        received.fromBinary(tag);
        if (!received.hasTag()) {
            NativeKitLog::tagging(agent, "nxi.is_tag_valid: %s", "tag is invalid (tag_id=-1)");
            return 0;
        }
        if (NativeKitLog::isTaggingDebug(agent)) {
            char text[TAG_TEXT_SIZE];
            formatTag(tag, text);
            NativeKitLog::tagging(agent, "nxi.is_tag_valid: tag is valid (tag_id=%d, tag=%s)", received.getTagId(),
                                  text);
        }
        return 1;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "is_tag_valid", e.what());
    } catch (...) {
        // Something thrown that is not a std::exception has no message to pass on, hence the null
        // text. Both handlers fall through to the failure result below.
        NativeKitLog::exception(agent, "is_tag_valid", nullptr);
    }
    return 0;
}

int32_t SDKTagOperations::getTag(SDKAgent& agent, unsigned char* buffer, uint64_t size) {
    try {
        if (!agent.getKitSettings().isActive()) return -1;
        if (buffer == nullptr || size < static_cast<uint64_t>(TAG_SIZE)) {
            // A null buffer is reported through this same line. The size is capped before it is
            // narrowed for %d: 5000000000 is logged as 2147483647 instead of a wrapped number.
            NativeKitLog::tagging(agent, "nxi.get_tag: buffer size too small, size=%d, required=%d",
                                  size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                      ? std::numeric_limits<int32_t>::max()
                                      : static_cast<int32_t>(size),
                                  TAG_SIZE);
            return -1;
        }
        unsigned char binary[TAG_SIZE];
        TraceTag* tag = agent.getCurrentTraceTag();
        if (tag != nullptr) {
            // The binary is taken before the sequence number advances, so the caller receives the
            // current number and the next getTag on this thread hands out a later one. A failed
            // write returns before the advance and uses up no number.
            if (!writeBinary(*tag, binary)) return -1;
            tag->nextSequenceNumber();
            tagDebugLine(agent, "get_tag", binary, tag);
        } else {
            // A thread without a tag still gets 30 well-formed bytes and the normal result, but no
            // tag is created for the thread. A receiver can tell such a tag by its missing tag id,
            // which isTagValid and setTag both refuse.
            TraceTag unset(&agent, -1);
            if (!writeBinary(unset, binary)) return -1;
            tagDebugLine(agent, "get_tag (tag=<null>)", binary, nullptr);
        }
        // The caller's buffer is written last, after everything that can fail, so it keeps its old
        // content whenever -1 is returned.
        memcpy(buffer, binary, TAG_SIZE);
        return TAG_SIZE;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "get_tag", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "get_tag", nullptr);
    }
    return -1;
}

int32_t SDKTagOperations::getTagAsString(SDKAgent& agent, char* buffer, uint64_t size) {
    try {
        if (!agent.getKitSettings().isActive() || buffer == nullptr || size == 0) return -1;
        TraceTag* tag = agent.getCurrentTraceTag();
        util::String text;
        if (tag != nullptr) {
            text = tag->toText();
            NativeKitLog::tagging(agent, "nxi.get_tag_as_string: tag_id=%d, tag=%s", tag->getTagId(), text.c_str());
        } else {
            TraceTag unset(&agent, -1);
            text = unset.toText();
            NativeKitLog::tagging(agent, "nxi.get_tag_as_string (tag == null): %s", text.c_str());
        }
        // The terminating zero counts: a text of 10 characters needs a size of 11, and a size of
        // 10 is refused. The copy below takes the zero along from c_str().
        const uint64_t required = static_cast<uint64_t>(text.length()) + 1;
        if (size < required) {
            NativeKitLog::tagging(agent, "nxi.get_tag_as_string: buffer size too small, size=%d, required=%d",
                                  static_cast<int32_t>(size), static_cast<int32_t>(required));
            return -1;
        }
        memcpy(buffer, text.c_str(), required);
        // Advanced only after the text has reached the caller. A buffer that was too small
        // therefore uses up no sequence number, and a retry with a larger one gets the same tag.
        if (tag != nullptr) tag->nextSequenceNumber();
        return static_cast<int32_t>(required);
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "get_tag_as_string", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "get_tag_as_string", nullptr);
    }
    return -1;
}

int32_t SDKTagOperations::setTag(SDKAgent& agent, const unsigned char* tag) {
    try {
        if (!agent.getKitSettings().isActive()) return -1;
        if (!hasValidHeader(tag)) {
            NativeKitLog::tagging(agent, "nxi.set_tag: %s", "tag not started or not valid");
            return -1;
        }
        TraceTag* threadTag = agent.getOrCreateCurrentTraceTag(&agent);
        if (threadTag == nullptr) {
            NativeKitLog::log(agent, util::Log::SEVERE, "Error during set_tag: failed to create trace tag");
            return -1;
        }
        // The bytes are parsed into a separate tag first, so the thread's tag changes only once
        // the received one has proved to have an id.
        TraceTag received(&agent, -1);
        received.fromBinary(tag);
        if (continueFrom(*threadTag, received) != 0) return -1;
        tagDebugLine(agent, "set_tag", tag, threadTag);
        return 0;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "set_tag", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "set_tag", nullptr);
    }
    return -1;
}

int32_t SDKTagOperations::setTagFromString(SDKAgent& agent, const char* text) {
    try {
        if (!agent.getKitSettings().isActive()) return -1;
        if (text == nullptr || text[0] == '\0') {
            NativeKitLog::tagging(agent, "nxi.set_tag_from_string: %s, tag=<null>", "tag not started or not valid");
            return -1;
        }
        TraceTag* threadTag = agent.getOrCreateCurrentTraceTag(&agent);
        if (threadTag == nullptr) return -1;
        TraceTag received(&agent, -1);
        received.fromText(text);
        // The tag id found by continueFrom decides whether the text is accepted; without one the
        // thread's tag is not overwritten and the result is -1.
        if (continueFrom(*threadTag, received) != 0) return -1;
        NativeKitLog::tagging(agent, "nxi.set_tag_from_string: tag_id=%d, tag=%s", threadTag->getTagId(), text);
        return 0;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "set_tag_from_string", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "set_tag_from_string", nullptr);
    }
    return -1;
}

int32_t SDKTagOperations::setCustomTag(SDKAgent& agent, const unsigned char* bytes, uint64_t length) {
    try {
        if (!agent.getKitSettings().isActive()) return -1;
        if (bytes == nullptr || length == 0) {
            NativeKitLog::tagging(agent, "nxi.set_customtag: %s", "no custom tag specified");
            return -1;
        }
        // The length is returned as int32_t here and goes into the start event as int32_t as well,
        // so 2147483647 is the largest that can be represented and 2147483648 is refused before a
        // thread tag is looked up or created.
        if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            NativeKitLog::log(agent, util::Log::WARNING,
                              "nxi.set_customtag: custom tag too long, length=%" PRIu64 ", maximum=%d", length,
                              std::numeric_limits<int32_t>::max());
            return -1;
        }
        TraceTag* threadTag = agent.getOrCreateCurrentTraceTag(&agent);
        if (threadTag == nullptr) {
            NativeKitLog::log(agent, util::Log::SEVERE, "Error during set_customtag: failed to create trace tag");
            return -1;
        }
        // No copy of the bytes is made in this function. startServerChainlet later reads the
        // pointer and length back from the thread's tag.
        threadTag->continueFromCustomTag(bytes, static_cast<int64_t>(length), -1);
        // A nonzero link type makes the next startServerChainlet send StartLinkedRootPath in place
        // of StartPath.
        threadTag->setLinkType(1);
        if (NativeKitLog::isTaggingDebug(agent)) {
            char hex[NativeKitLog::HEX_TEXT_SIZE];
            NativeKitLog::renderHex(bytes, length, hex);
            NativeKitLog::tagging(agent, "nxi.set_customtag: tag_id=%d, customTag=%s", threadTag->getTagId(), hex);
        }
        return static_cast<int32_t>(length);
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "set_customtag", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "set_customtag", nullptr);
    }
    return -1;
}

// With no tag on the thread a new one is created and its path is started. An existing tag must
// already be started and linked and must not be an asynchronous link. The event is filled from the
// tag before the tag is changed, because the steps after sending overwrite the link fields, link
// kind and link type that the event reports.
void SDKTagOperations::startServerChainlet(SDKAgent& agent) {
    try {
        if (!agent.getKitSettings().isActive()) return;
        TraceTag* tag = agent.getCurrentTraceTag();
        if (tag == nullptr) {
            tag = agent.getOrCreateCurrentTraceTag(&agent);
            if (tag == nullptr) {
                NativeKitLog::log(agent, util::Log::SEVERE, "nxi.start_server_chainlet: failed to create trace tag");
                return;
            }
        } else if (!tag->isStarted() || !tag->isLinked() || tag->isAsyncLink()) {
            // The refused tag is left as it is: no event is sent and nothing is reset.
            NativeKitLog::tagging(agent, "nxi.start_server_chainlet: %s", "tag not started");
            return;
        }
        agent::communication::EventSender* sender = agent.getEventSender();
        // Kept in a local because the choice is needed again after sending, when the tag's state
        // is being rewritten.
        const bool linkedRoot = tag->getLinkType() != 0;
        se::StartPathEventProvider::Arguments startPath;
        se::StartLinkedRootPathEventProvider::Arguments linkedRootPath;
        // Both events share these fields through the common base, so they are filled once by
        // reference. Sending below uses the concrete objects, since the static type selects the
        // send overload and with it the event.
        se::StartPathEventProvider::Arguments& a = linkedRoot ? linkedRootPath : startPath;
        a.tagId = tag->getTagId();
        a.prevAgentId = tag->getLinkField1();
        a.prevTagId = tag->getLinkField2();
        a.prevTagHopCount = tag->getLinkField3();
        a.rootAgentId = tag->getTagField5();
        a.rootTagId = tag->getTagField6();
        a.originCode = TAGGING_SENSOR_ID;
        a.threadId = platform::currentThreadId();
        a.text = util::StringParam{"", 0, 367};
        a.tickCount = 0;
        a.customTag = tag->getCustomTag();
        a.customTagLength = static_cast<int32_t>(tag->getCustomTagLength());
        bool sent = false;
        // No sender counts the same as a failed send: sent stays false and the tag is marked
        // below.
        if (sender != nullptr) {
            sent = linkedRoot ? sender->send(linkedRootPath) : sender->send(startPath);
        }
        // Only a linked root start that was really sent rewrites the tag. The three link fields
        // are passed back unchanged, while this agent's id and this tag's id are passed in for
        // what follows.
        if (sent && linkedRoot) {
            // The linked root path is the origin of what follows it.
            tag->startFromLink(tag->getLinkField1(), tag->getLinkField2(), tag->getLinkField3(), tag->getAgentId(),
                               tag->getTagId(), tag->getLinkKind(), tag->getTagId());
        }
        // Remembers in the tag that its start event did not go out; this applies to both kinds of
        // start.
        if (!sent) tag->setLinkKind(true);
        // Cleared whether or not the event was sent, so one setCustomTag affects one start.
        // Without this a later start on the same tag would again be reported as a linked root.
        tag->setLinkType(0);
        if (NativeKitLog::isTaggingDebug(agent)) {
            const util::String text = tag->toText();
            NativeKitLog::tagging(agent, "nxi.start_server_chainlet: tag_id=%d, tag=%s", tag->getTagId(), text.c_str());
        }
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "start_server_chainlet", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "start_server_chainlet", nullptr);
    }
}

void SDKTagOperations::endServerChainlet(SDKAgent& agent) {
    try {
        if (!agent.getKitSettings().isActive()) return;
        TraceTag* tag = agent.getCurrentTraceTag();
        // Only a linked tag that is not an asynchronous link has a path to end here; other tags
        // skip the event but are still reset at the bottom.
        if (tag != nullptr && tag->isLinked() && !tag->isAsyncLink()) {
            se::EndPathEventProvider::Arguments a;
            a.tagId = tag->getTagId();
            // Carries the number gathered by linkClientChainlet for links that could not be sent.
            // It has to be read before the reset below.
            a.skippedEvents = tag->getCount();
            a.flags = 0;
            if (agent::communication::EventSender* sender = agent.getEventSender()) sender->send(a);
            if (NativeKitLog::isTaggingDebug(agent)) {
                const util::String text = tag->toText();
                NativeKitLog::tagging(agent, "nxi.end_server_chainlet: tag_id=%d, tag=%s", tag->getTagId(),
                                      text.c_str());
            }
            // Reset even when there was no sender or the send failed, so the thread does not carry
            // a finished path into its next piece of work.
            tag->reset();
            return;
        }
        NativeKitLog::tagging(agent, "nxi.end_server_chainlet: %s", "tag not started");
        // A tag that could not be ended properly is cleared too, so a later start does not pick up
        // its old state.
        if (tag != nullptr) tag->reset();
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "end_server_chainlet", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "end_server_chainlet", nullptr);
    }
}

void SDKTagOperations::linkClientChainlet(SDKAgent& agent, int32_t synchronous, const unsigned char* tag) {
    try {
        if (!agent.getKitSettings().isActive()) return;
        TraceTag* threadTag = agent.getCurrentTraceTag();
        TraceTag received(&agent, -1);
        // A received tag is parsed when there is one, and the block is also entered when the
        // thread has no tag, to report that case. Only a null tag on a thread that has its own tag
        // skips it and is caught by the check further down.
        if (tag != nullptr || threadTag == nullptr) {
            // A null tag on a thread without tag stays unset: it is reported, never read.
            if (tag != nullptr) received.fromBinary(tag);
            if (!received.hasTag()) {
                char text[TAG_TEXT_SIZE];
                formatTag(tag, text);
                NativeKitLog::log(agent, util::Log::SEVERE,
                                  "link_client_chainlet: inbound tag (tag=%s) not valid in this context", text);
                return;
            }
            // The tag coming back must belong to the path this thread is on. With local tag id 7
            // and a received tag id 9 the link would join two unrelated paths, so both tags are
            // logged and no event is sent.
            if (threadTag != nullptr && threadTag->getTagId() != received.getTagId()) {
                char text[TAG_TEXT_SIZE];
                formatTag(tag, text);
                const util::String local = threadTag->toText();
                NativeKitLog::log(agent, util::Log::SEVERE,
                                  "link_client_chainlet: inbound tag id (tag_id=%d, tag=%s) does not match local tag "
                                  "id (tag_id=%d, tag=%s)",
                                  received.getTagId(), text, threadTag->getTagId(), local.c_str());
                return;
            }
        }
        const char* kind = synchronous != 0 ? "synchronous" : "asynchronous";
        // Catches what the block above lets through: a null tag on a thread with a tag, a valid
        // tag on a thread without one, and a thread tag that is an asynchronous link. After this
        // line both tags are present.
        if (threadTag == nullptr || tag == nullptr || !received.hasTag() || threadTag->isAsyncLink()) {
            NativeKitLog::tagging(agent, "nxi.link_client_chainlet: %s path, tag not started", kind);
            return;
        }
        bool sent = false;
        if (agent::communication::EventSender* sender = agent.getEventSender()) {
            se::InsertLinkEventProvider::Arguments link;
            se::InsertAsyncLinkEventProvider::Arguments asyncLink;
            se::InsertLinkEventProvider::Arguments& a = synchronous != 0 ? link : asyncLink;
            a.tagId = threadTag->getTagId();
            // Comes from the received tag, not from the thread's, whose sequence number may have
            // moved on through further getTag calls since this one was handed out.
            a.entryTagHopCount = received.getSequenceNumber();
            a.exitTagHopCount = -1;
            a.taggingSensorId = TAGGING_SENSOR_ID;
            a.tickCount = 0;
            sent = synchronous != 0 ? sender->send(link) : sender->send(asyncLink);
        }
        // A missing sender is counted like a failed send. The count is reported as skippedEvents
        // when endServerChainlet closes the path.
        if (!sent) threadTag->incrementCount();
        if (NativeKitLog::isTaggingDebug(agent)) {
            char text[TAG_TEXT_SIZE];
            formatTag(tag, text);
            NativeKitLog::tagging(agent, "nxi.link_client_chainlet: %s path, tag_id=%d, tag=%s", kind,
                                  threadTag->getTagId(), text);
        }
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "link_client_chainlet", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "link_client_chainlet", nullptr);
    }
}

// Turns the text into the 30-byte form and hands it to linkClientChainlet, so the checks against
// the thread's tag exist in one place only.
void SDKTagOperations::linkClientChainletFromString(SDKAgent& agent, int32_t synchronous, const char* text) {
    try {
        if (!agent.getKitSettings().isActive()) return;
        TraceTag received(&agent, -1);
        unsigned char binary[TAG_SIZE];
        // The order matters: null is excluded before parsing, and the binary is written only from
        // a tag that parsed and has an id. If one step fails the later ones are skipped and the
        // warning below is logged.
        if (text != nullptr && received.fromText(text) && received.hasTag() && writeBinary(received, binary)) {
            linkClientChainlet(agent, synchronous, binary);
            return;
        }
        NativeKitLog::log(agent, util::Log::WARNING, "Could not link client chainlet from invalid trace tag: %s",
                          text != nullptr ? text : "null");
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "link_client_chainlet", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "link_client_chainlet", nullptr);
    }
}

void SDKTagOperations::linkClientChainletByCustomTag(SDKAgent& agent, int32_t synchronous, const unsigned char* bytes,
                                                     uint64_t length) {
    try {
        if (!agent.getKitSettings().isActive()) return;
        if (bytes == nullptr || length == 0) {
            NativeKitLog::tagging(agent, "nxi.link_client_chainlet_by_customtag: %s", "no custom tag specified");
            return;
        }
        if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            NativeKitLog::log(agent, util::Log::WARNING,
                              "nxi.link_client_chainlet_by_customtag: custom tag too long, length=%" PRIu64
                              ", maximum=%d",
                              length, std::numeric_limits<int32_t>::max());
            return;
        }
        // Unlike linkClientChainlet, this creates a thread tag when there is none. A custom tag
        // cannot be compared with a local tag id, so no such check is made.
        TraceTag* tag = agent.getOrCreateCurrentTraceTag(&agent);
        if (tag == nullptr) {
            NativeKitLog::log(agent, util::Log::SEVERE, "Error on creating new TraceTag");
            return;
        }
        se::InsertCustomLinkEventProvider::Arguments a;
        a.tagId = tag->getTagId();
        // Advances the thread's tag while filling the event, so the number is used up even when
        // there is no sender.
        a.entryTagHopCount = tag->nextSequenceNumber();
        a.taggingSensorId = TAGGING_SENSOR_ID;
        a.tickCount = 0;
        a.linkType = synchronous != 0 ? CUSTOM_LINK_SYNCHRONOUS : CUSTOM_LINK_ASYNCHRONOUS;
        // The event refers to the caller's bytes directly; the limit checked above keeps the cast
        // of their length exact.
        a.customTag = bytes;
        a.tagSize = static_cast<int32_t>(length);
        if (agent::communication::EventSender* sender = agent.getEventSender()) sender->send(a);
        if (NativeKitLog::isTaggingDebug(agent)) {
            char hex[NativeKitLog::HEX_TEXT_SIZE];
            NativeKitLog::renderHex(bytes, length, hex);
            NativeKitLog::tagging(agent, "nxi.link_client_chainlet_by_customtag: %s path, tag_id=%d, customTag=%s",
                                  synchronous != 0 ? "synchronous" : "asynchronous", a.tagId, hex);
        }
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "link_client_chainlet_by_customtag", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "link_client_chainlet_by_customtag", nullptr);
    }
}

}  // namespace sdk
}  // namespace technology
