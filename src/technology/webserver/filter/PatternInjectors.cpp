#include "technology/webserver/filter/PatternInjectors.h"

namespace technology::ws::filter {

BeforeHtmlInjector::BeforeHtmlInjector(const util::String& pattern, const util::String& text)
    : search_(pattern), text_(text) {}

int32_t BeforeHtmlInjector::process(DataFragment* fragment) {
    if (injected_) return INJECTED;
    uint8_t chunk[READ_CHUNK];
    int64_t length = READ_CHUNK;
    while (fragment->read(chunk, length)) {
        for (int64_t i = 0; i < length; ++i) {
            int32_t result = search_.feed(chunk[i]);
            // Whitespace folded into the byte before continues that byte's match: the marker
            // stays where the match began.
            if (search_.wasFolded()) continue;
            switch (result) {
                case PatternSearch::MATCH_STARTS:
                    fragment->setSlidingMarker(length - i);
                    break;
                case PatternSearch::MATCH_CONTINUES:
                    break;
                case PatternSearch::MATCH_COMPLETE:
                    // May lie before this chunk: the sliding layer has held the match back.
                    fragment->insertAt(i - search_.getMatchedLength() + 1, text_);
                    injected_ = true;
                    return INJECTED;
                default:
                    fragment->clearSlidingMarker();
                    break;
            }
        }
        length = READ_CHUNK;
    }
    return NEED_MORE_DATA;
}

AfterHtmlInjector::AfterHtmlInjector(const util::String& pattern, const util::String& text)
    : search_(pattern), text_(text) {}

int32_t AfterHtmlInjector::process(DataFragment* fragment) {
    if (injected_) return INJECTED;
    uint8_t chunk[READ_CHUNK];
    int64_t length = READ_CHUNK;
    while (fragment->read(chunk, length)) {
        for (int64_t i = 0; i < length; ++i) {
            if (search_.feed(chunk[i]) == PatternSearch::MATCH_COMPLETE) {
                fragment->insertAt(i + 1, text_);
                injected_ = true;
                return INJECTED;
            }
        }
        length = READ_CHUNK;
    }
    return NEED_MORE_DATA;
}

}  // namespace technology::ws::filter
