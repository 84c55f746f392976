/*
 * Scans an HTML response byte by byte for a place to put a text and inserts it there at most once.
 * Each fragment goes through process, which feeds its bytes to the tag rules and acts on their
 * answer: note a possible place as a marker in the fragment, inject at the marker or at the
 * current byte, forget the marker, or give up. The rules' state and the byte count carry over from
 * one fragment to the next, so fragments must come in stream order. Once the state leaves
 * SCANNING, later calls only return it.
 */
#include "technology/webserver/filter/AutoHtmlInjector.h"

#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace technology::ws::filter {

// A non-empty text has to begin with "<" and end with ">": the insertions drop one of these
// characters and reuse the page's own in its place. Nothing here checks it.
AutoHtmlInjector::AutoHtmlInjector(util::Log* log, const util::String& text, bool markInvalidHtml)
    : log_(log), text_(text), markInvalidHtml_(markInvalidHtml) {}

// Each format must take a 64-bit integer and then a string, in that order, since the byte count
// and the reason are always passed.
void AutoHtmlInjector::debug(const char* format, const util::String& reason) const {
    if (!isDebugFlagSet(WebserverDebugFlags::DEBUG_INJECTION) || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    util::String line;
    line.format(format, bytesScanned_, reason.c_str());
    log_->logText(util::Log::DEBUG, line);
}

int32_t AutoHtmlInjector::finishInjected() {
    state_ = INJECTED;
    return INJECTED;
}

int32_t AutoHtmlInjector::injectAsNoted(DataFragment* fragment, const util::String& reason) {
    debug("HtmlInjector: Stopping scanning at byte %" APR_INT64_T_FMT " and injecting as noted before, reason: %s",
          reason);
    fragment->injectAtAllMarkers();
    return finishInjected();
}

int32_t AutoHtmlInjector::injectAfter(DataFragment* fragment, int64_t offset, const util::String& reason) {
    debug("HtmlInjector: Injecting after byte %" APR_INT64_T_FMT ", reason: %s", reason);
    // At the tag's ">", which becomes the text's last character.
    util::String inserted(">");
    // With the text "<b>x</b>" and the page "<head>", "><b>x</b" goes in before the page's ">",
    // giving "<head><b>x</b>".
    if (!text_.isEmpty()) inserted.append(text_.substring(0, text_.length() - 1));
    fragment->insertAt(offset, inserted);
    return finishInjected();
}

int32_t AutoHtmlInjector::giveUp(DataFragment* fragment, int64_t offset, const util::String& reason) {
    debug("HtmlInjector: Giving up at byte %" APR_INT64_T_FMT " without injecting, reason: %s", reason);
    return markOrGiveUp(fragment, offset);
}

// With marking on, the result is INJECTED although only the invalid-HTML text went in; lastAction_
// stays GIVE_UP and tells the two apart.
int32_t AutoHtmlInjector::markOrGiveUp(DataFragment* fragment, int64_t offset) {
    lastAction_ = HtmlTagRules::GIVE_UP;
    if (markInvalidHtml_) {
        fragment->insertAt(offset, INVALID_HTML_TEXT);
        return finishInjected();
    }
    state_ = UNINTERESTING;
    return UNINTERESTING;
}

int32_t AutoHtmlInjector::process(DataFragment* fragment) {
    if (state_ != SCANNING) return state_;
    uint8_t chunk[READ_CHUNK];
    int64_t length = READ_CHUNK;
    util::String reason;
    while (fragment->read(chunk, length)) {
        // i counts from the start of the chunk just read, whereas bytesScanned_ runs over all
        // chunks and fragments.
        for (int64_t i = 0; i < length; ++i) {
            lastAction_ = rules_.feed(chunk[i], reason);
            switch (lastAction_) {
                case HtmlTagRules::NOTE_BEFORE_TAG:
                    // The first place noted wins: later notes are ignored until a FORGET clears
                    // it.
                    if (!fragment->hasPendingInsertions()) {
                        debug("HtmlInjector: Might inject before byte %" APR_INT64_T_FMT ", reason: %s", reason);
                        // Just past the tag's "<", which becomes the text's first character.
                        util::String marked(text_.isEmpty() ? "" : text_.c_str() + 1);
                        // With the text "<b>x</b>" and the page "<body", "b>x</b><" goes in after
                        // the page's "<", giving "<b>x</b><body".
                        marked.append('<');
                        fragment->setMarker(i, marked);
                    }
                    break;
                case HtmlTagRules::NOTE_CLOSING_META:
                    if (!fragment->hasPendingInsertions()) {
                        debug("HtmlInjector: Might add </meta> and inject at byte %" APR_INT64_T_FMT ", reason: %s",
                              reason);
                        // Just past the "</" of a closing tag.
                        util::String marked("meta>");
                        marked.append(text_);
                        // For "</head>" the page becomes "</meta>", the text, then "</head>": the
                        // page's own "</" now closes the meta tag, so a new one is needed for
                        // head.
                        marked.append("</");
                        fragment->setMarker(i, marked);
                    }
                    break;
                case HtmlTagRules::COMMIT:
                    if (fragment->hasPendingInsertions()) return injectAsNoted(fragment, reason);
                    break;
                case HtmlTagRules::COMMIT_OR_AFTER:
                    if (fragment->hasPendingInsertions()) return injectAsNoted(fragment, reason);
                    return injectAfter(fragment, i, reason);
                case HtmlTagRules::FORGET:
                    if (fragment->hasPendingInsertions()) {
                        debug("HtmlInjector: Forgetting at byte %" APR_INT64_T_FMT
                              " the injection point noted before, reason: %s",
                              reason);
                        fragment->forgetMarkers();
                    }
                    break;
                case HtmlTagRules::PARSE_ERROR:
                    if (fragment->hasPendingInsertions()) {
                        // Broken markup after a noted place still injects there, so the action is
                        // recorded as a commit and not as an error.
                        lastAction_ = HtmlTagRules::COMMIT;
                        return injectAsNoted(fragment, reason);
                    }
                    return giveUp(fragment, i, reason);
                case HtmlTagRules::GIVE_UP:
                    return giveUp(fragment, i, reason);
                default:
                    break;
            }
            // Raised only after the switch, so the messages above give the current byte's index
            // and those below give one more.
            ++bytesScanned_;
            // The byte that reaches the threshold has already been through the rules and could
            // still inject. After it a noted place is dropped, not used, unlike on a parse error.
            if (bytesScanned_ >= threshold_) {
                reason = "injection threshold reached";
                if (fragment->hasPendingInsertions()) {
                    debug("HtmlInjector: Forgetting at byte %" APR_INT64_T_FMT
                          " the injection point noted before and stopping scanning, reason: %s",
                          reason);
                    fragment->forgetMarkers();
                    return markOrGiveUp(fragment, i);
                }
                return giveUp(fragment, i, reason);
            }
        }
        // read takes the capacity in length and leaves the number of bytes read there, so it is
        // set again before the next read.
        length = READ_CHUNK;
    }
    // The stream ended with no decision; without marking, the state stays SCANNING.
    if (fragment->containsEndOfStream() && state_ == SCANNING && markInvalidHtml_) {
        fragment->insertAt(0, INVALID_HTML_TEXT);
        return finishInjected();
    }
    return state_;
}

}  // namespace technology::ws::filter
