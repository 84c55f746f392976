/*
 * Runs a state machine over an HTML page and turns each byte into an action code plus the rule
 * behind it. feed() repeats step() on the same byte as long as a state hands it on, so one '>' can
 * end a name, an attribute and the tag in turn. endOfTagName() decides what the name alone
 * settles, endOfTag() what has to wait for '>'. All progress lives in the members and nothing
 * resets them, so bytes must arrive in page order and one object follows one page.
 */
#include "technology/webserver/filter/HtmlTagRules.h"

#include <cctype>
#include <cstring>

namespace technology::ws::filter {

namespace {

// Taking uint8_t keeps the argument in the range std::isspace and std::isalnum are defined for,
// which a negative char would leave.
bool isSpace(uint8_t byte) { return std::isspace(byte) != 0; }
bool isAlnum(uint8_t byte) { return std::isalnum(byte) != 0; }
bool isQuote(uint8_t byte) { return byte == '"' || byte == '\''; }
// strchr also finds the terminating zero of the set, so a zero byte has to be ruled out first.
bool oneOf(uint8_t byte, const char* set) { return byte != 0 && std::strchr(set, byte) != nullptr; }

}  // namespace

HtmlTagRules::HtmlTagRules() {
    // Starting capacities, not limits: step() appends to these texts without checking their
    // length.
    tagName_.ensureCapacity(16);
    doctypeName_.ensureCapacity(16);
    attrName_.ensureCapacity(16);
    attrValue_.ensureCapacity(64);
}

int32_t HtmlTagRules::feed(uint8_t byte, util::String& reason) {
    reason.clear();
    int32_t action = NOTHING;
    // A later step may overwrite what an earlier one set for the same byte. At the '>' of "<html>"
    // endOfTagName() sets COMMIT, and endOfTag() then leaves it standing.
    while (step(byte, reason, action)) {
    }
    return action;
}

// State 11 has no way out, so after a failure each further byte yields NOTHING with an empty
// reason.
void HtmlTagRules::fail(util::String& reason, const char* rule, int32_t& action, int32_t result) {
    state_ = 11;
    reason = rule;
    action = result;
}

// Must run while attrName_ and attrValue_ still belong together, that is before a closing quote
// clears the name. The flag is only ever raised here; state 2 lowers it at the next tag.
void HtmlTagRules::checkLinkHref() {
    if (tagName_.equalsIgnoreCase("link") && !closingTag_ && attrName_.equalsIgnoreCase("href") &&
        attrValue_.startsWith("data:")) {
        linkHrefIsData_ = true;
    }
}

bool HtmlTagRules::step(uint8_t byte, util::String& reason, int32_t& action) {
    switch (state_) {
        case 0:
            // The three bytes of a UTF-8 byte order mark are skipped one by one, like white space;
            // anything else before the first '<' gives up.
            if (isSpace(byte) || byte == 0xEF || byte == 0xBB || byte == 0xBF) return false;
            if (byte == '<') {
                state_ = 2;
                tagName_.clear();
                return false;
            }
            fail(reason, "(initial tag rule), not a '<'", action, GIVE_UP);
            return false;
        case 1:
            if (byte == '<') {
                state_ = 2;
                tagName_.clear();
            }
            return false;
        case 2:
            if (isSpace(byte)) return false;
            // The first byte after '<' decides whether a position is noted, before the name is
            // known. In the head, "<link" is noted at its 'l', while "<meta" and "<title" are not.
            // Inside a title nothing is noted.
            if (inHead_ && !inTitle_) {
                if (!oneOf(byte, "!/MTmt")) {
                    action = NOTE_BEFORE_TAG;
                    reason = "(non-<meta> tag rule), opening tag";
                } else if (byte == '/' && !inMeta_) {
                    action = NOTE_BEFORE_TAG;
                    reason = "(non-<meta> tag rule), closing tag";
                }
            } else if (!beforeHtml_ && !inHead_ && !oneOf(byte, "!BHbh")) {
                action = NOTE_BEFORE_TAG;
                reason = "(non-<head> tag rule)";
            }
            // These flags describe one tag, so they are lowered before its attributes are read.
            selfClosing_ = false;
            scriptHasSrc_ = false;
            linkHrefIsData_ = false;
            state_ = 3;
            if (byte == '/') {
                closingTag_ = true;
                return false;
            }
            closingTag_ = false;
            // The byte is already the first of the name, so state 3 has to see it too.
            return true;
        case 3:
            if (isAlnum(byte) || byte == '!') {
                if (closingTag_ && inMeta_ && byte != 'm' && byte != 'M') {
                    action = NOTE_CLOSING_META;
                    reason = "(unclosed <meta> rule)";
                }
                // Any tag name ends the open meta element, so the check above can fire only on the
                // first letter of a name. '!' is excepted, so a comment leaves the element open.
                if (byte != '!') inMeta_ = false;
                tagName_.append(static_cast<char>(byte));
                return false;
            }
            if (byte == '-') {
                tagName_.append('-');
                // Only a name of exactly "!--" starts a comment. It never reaches endOfTagName(),
                // which is why comments before the html tag do not give up.
                if (tagName_.equals("!--")) {
                    dashCount_ = 0;
                    state_ = 8;
                }
                return false;
            }
            if (byte == '?' && tagName_.isEmpty()) {
                state_ = 6;
                return false;
            }
            if (isQuote(byte)) {
                fail(reason, "(parse error rule), unexpected quotation in tag", action, PARSE_ERROR);
                return false;
            }
            return endOfTagName(byte, reason, action);
        case 4:
            if (isSpace(byte)) return false;
            state_ = 5;
            return true;
        case 5:
            if (isAlnum(byte)) {
                doctypeName_.append(static_cast<char>(byte));
                return false;
            }
            htmlSeen_ = true;
            if (doctypeName_.equalsIgnoreCase("html")) {
                // The byte that ended the name may be '>', so it is handed on; the rest of the
                // declaration is then read like attributes.
                state_ = 6;
                return true;
            }
            fail(reason, "(<!DOCTYPE> rule)", action, GIVE_UP);
            return false;
        case 6:
            if (isSpace(byte)) {
                attrName_.clear();
                selfClosing_ = false;
                return false;
            }
            // One of these ends the attribute name. State 7 must handle the same byte, since it
            // may open a quote or close the tag.
            if (isQuote(byte) || byte == '/' || byte == '=' || byte == '>') {
                if (attrName_.equalsIgnoreCase("src")) scriptHasSrc_ = true;
                attrValue_.clear();
                state_ = 7;
                return true;
            }
            if (byte == '<') {
                fail(reason, "(parse error rule), '<' within tag", action, PARSE_ERROR);
                return false;
            }
            attrName_.append(static_cast<char>(byte));
            selfClosing_ = false;
            return false;
        case 7:
            // Checked before the byte is used: for an unquoted href=data:x the value is complete
            // only when the '>' arrives, and endOfTag() then needs the flag.
            checkLinkHref();
            if (isSpace(byte)) {
                selfClosing_ = false;
                state_ = 6;
            } else if (isQuote(byte)) {
                selfClosing_ = false;
                returnState_ = 7;
                quoteChar_ = byte;
                attrValue_.clear();
                state_ = 9;
            } else if (byte == '/') {
                // Stays set only if '>' follows directly, because the other bytes that continue
                // the tag lower it again.
                selfClosing_ = true;
                inMeta_ = false;
            } else if (byte == '<') {
                fail(reason, "(parse error rule), '<' within tag", action, PARSE_ERROR);
            } else if (byte == '=') {
                selfClosing_ = false;
            } else if (byte == '>') {
                endOfTag(reason, action);
            } else {
                attrValue_.append(static_cast<char>(byte));
                selfClosing_ = false;
            }
            return false;
        case 8:
            // Two dashes in a row must precede '>', and further dashes keep the count at two.
            // "--->" therefore ends the comment, while "->" and "--x>" do not.
            if (dashCount_ < 2) {
                dashCount_ = byte == '-' ? dashCount_ + 1 : 0;
            } else if (byte == '>') {
                state_ = 1;
            } else if (byte != '-') {
                dashCount_ = 0;
            }
            return false;
        case 9:
            // A backslash is dropped and the next byte taken literally, so an escaped quote does
            // not end the value. A '>' in quotes does not end the tag either.
            if (byte == '\\') {
                state_ = 10;
            } else if (byte == quoteChar_) {
                checkLinkHref();
                attrName_.clear();
                state_ = returnState_;
            } else {
                attrValue_.append(static_cast<char>(byte));
            }
            return false;
        case 10:
            attrValue_.append(static_cast<char>(byte));
            state_ = 9;
            return false;
        // Entered after an opening script tag. If the first byte that is not a space is '<', state
        // 13 decides between script text and a tag; otherwise script text has begun.
        case 12:
            if (isSpace(byte)) return false;
            state_ = byte == '<' ? 13 : 14;
            return false;
        case 13:
            if (byte == '!') {
                state_ = 14;
                return false;
            }
            // This '<' starts a tag, such as the "</script>" of an empty script, so the byte goes
            // through the usual tag start.
            state_ = 2;
            tagName_.clear();
            return true;
        case 14:
            if (byte == '<') state_ = 15;
            return false;
        case 15:
            if (byte == '/') {
                closingTag_ = true;
                state_ = 16;
            } else {
                state_ = 14;
            }
            return false;
        // Script text is left only at "</" followed by 's' or 'S'. Going straight to state 3 skips
        // the noting in state 2, so no position is noted between script text and its closing tag.
        case 16:
            // In "</</script" the second '<' may start the real closing tag, so the search goes
            // back one state instead of to plain text.
            if (byte == '<') {
                closingTag_ = false;
                state_ = 15;
                return false;
            }
            if (byte == 'S' || byte == 's') {
                state_ = 3;
                tagName_.clear();
                return true;
            }
            closingTag_ = false;
            state_ = 14;
            return false;
        default:  // 11: the scanner has failed
            return false;
    }
}

bool HtmlTagRules::endOfTagName(uint8_t, util::String& reason, int32_t& action) {
    if (beforeHtml_) {
        if (tagName_.equalsIgnoreCase("html")) {
            if (closingTag_) {
                fail(reason, "(initial tag rule), '</html>'", action, GIVE_UP);
                return false;
            }
            htmlSeen_ = true;
            beforeHtml_ = false;
            reason = "(<html> tag rule)";
            // beforeHtml_ is lowered first, so the tags that follow are judged by the second
            // branch and state 2 begins to note positions.
            action = COMMIT;
        } else if (tagName_.equalsIgnoreCase("!doctype") && !htmlSeen_) {
            state_ = 4;
            doctypeName_.clear();
            return false;
        } else if (!tagName_.equalsIgnoreCase("link") && !tagName_.equalsIgnoreCase("meta") &&
                   !tagName_.equalsIgnoreCase("script") && !tagName_.equalsIgnoreCase("style")) {
            fail(reason, "(initial tag rule), unknown tag", action, GIVE_UP);
            return false;
        }
    } else {
        if (tagName_.equalsIgnoreCase("head")) {
            if (closingTag_) {
                action = COMMIT;
                reason = "(</head> tag rule)";
            } else {
                inHead_ = true;
            }
        } else if (tagName_.equalsIgnoreCase("body")) {
            // Only remembered here; the action waits for '>' in endOfTag(), so that "right after
            // this byte" lies outside the tag.
            bodySeen_ = true;
        } else if (tagName_.equalsIgnoreCase("base")) {
            action = FORGET;
            reason = "(<base> tag rule)";
        } else if (tagName_.equalsIgnoreCase("title")) {
            inTitle_ = !closingTag_;
        } else if (tagName_.equalsIgnoreCase("meta")) {
            inMeta_ = !closingTag_;
        }
        attrName_.clear();
    }
    state_ = 6;
    // The byte that ended the name may also end the tag, so state 6 gets it.
    return true;
}

void HtmlTagRules::endOfTag(util::String& reason, int32_t& action) {
    bool opening = !closingTag_;
    if (bodySeen_) {
        action = COMMIT_OR_AFTER;
        reason = "(<body> tag rule)";
        state_ = 1;
    } else if (opening && tagName_.equalsIgnoreCase("script")) {
        if (inHead_ && scriptHasSrc_) {
            action = COMMIT;
            reason = "(<script src> tag rule";
        }
        // A self-closed script has no text to skip; otherwise '<' in its text must not be taken
        // for a tag.
        state_ = selfClosing_ ? 1 : 12;
    } else {
        // In "<head><link href=a>" the position was noted at the 'l' and is committed at this '>'.
        // With a data: URL it stays noted and the scan goes on.
        if (opening && tagName_.equalsIgnoreCase("link") && !linkHrefIsData_) {
            action = COMMIT;
            reason = "(<link> tag rule)";
        }
        state_ = 1;
    }
}

}  // namespace technology::ws::filter
