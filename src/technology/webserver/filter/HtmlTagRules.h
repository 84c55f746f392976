// The tag-rule scanner of the automatic injector: fed one byte at a time, it follows the page's
// tags and says where the agent tag may go. The agent goes before the first tag in the head whose
// name does not begin with "m", "t" or "!", and that noted position is committed at the first
// external script in the head, the first link without a data: URL, the end of the head, the body
// tag or a parse error after it; a base element forgets the position noted before it; without a
// head, the position before the first non-body tag after html is noted, and at the body tag with
// nothing noted the agent goes right after the body tag.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws::filter {

class HtmlTagRules {
public:
    // Actions of feed.
    static constexpr int32_t NOTHING = 0;
    static constexpr int32_t GIVE_UP = 2;
    static constexpr int32_t NOTE_BEFORE_TAG = 5;    // a possible injection before the current tag
    static constexpr int32_t NOTE_CLOSING_META = 7;  // one that first closes an unclosed meta element
    static constexpr int32_t COMMIT = 8;             // the noted position, if any; else go on
    static constexpr int32_t COMMIT_OR_AFTER = 9;    // the noted position, if any; else right after this byte
    static constexpr int32_t FORGET = 10;            // forget the noted position
    static constexpr int32_t PARSE_ERROR = 11;       // the noted position, if any; else give up

    HtmlTagRules();

    // Consumes one byte; reason is emptied and may be set to the rule that fired.
    int32_t feed(uint8_t byte, util::String& reason);
    int32_t getState() const { return state_; }

private:
    // One state's handling of byte; true when the byte is handed on to the new state.
    bool step(uint8_t byte, util::String& reason, int32_t& action);
    bool endOfTagName(uint8_t byte, util::String& reason, int32_t& action);
    void endOfTag(util::String& reason, int32_t& action);
    void checkLinkHref();
    void fail(util::String& reason, const char* rule, int32_t& action, int32_t result);

    int32_t state_ = 0;
    int32_t returnState_ = 0;
    util::String tagName_;
    util::String doctypeName_;
    util::String attrName_;
    util::String attrValue_;
    bool inHead_ = false;
    bool inTitle_ = false;
    bool inMeta_ = false;
    bool closingTag_ = false;
    bool selfClosing_ = false;
    bool scriptHasSrc_ = false;
    bool linkHrefIsData_ = false;
    bool beforeHtml_ = true;
    bool bodySeen_ = false;
    bool htmlSeen_ = false;
    int32_t dashCount_ = 0;
    uint8_t quoteChar_ = 0;
};

}  // namespace technology::ws::filter
