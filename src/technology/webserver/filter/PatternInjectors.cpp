#include "technology/webserver/filter/PatternInjectors.h"

namespace technology::ws::filter {

template <typename Step>
int32_t PatternInjector::scan(DataFragment* fragment, Step step) {
    if (injected_) return INJECTED;
    uint8_t chunk[READ_CHUNK];
    int64_t length = READ_CHUNK;
    while (fragment->read(chunk, length)) {
        for (int64_t i = 0; i < length; ++i) {
            step(chunk[i], i, length);
            if (injected_) return INJECTED;
        }
        length = READ_CHUNK;
    }
    return NEED_MORE_DATA;
}

int32_t BeforeHtmlInjector::process(DataFragment* fragment) {
    return scan(fragment, [&](uint8_t byte, int64_t i, int64_t length) {
        int32_t result = search_.feed(byte);
        // Whitespace folded into the byte before continues that byte's match: the marker
        // stays where the match began.
        if (search_.wasFolded()) return;
        switch (result) {
            case PatternSearch::MATCH_STARTS:
                fragment->setSlidingMarker(length - i);
                break;
            case PatternSearch::MATCH_CONTINUES:
                break;
            case PatternSearch::MATCH_COMPLETE:
                // May lie before this chunk: the sliding layer has held the match back.
                inject(fragment, i - search_.getMatchedLength() + 1);
                break;
            default:
                fragment->clearSlidingMarker();
                break;
        }
    });
}

int32_t AfterHtmlInjector::process(DataFragment* fragment) {
    return scan(fragment, [&](uint8_t byte, int64_t i, int64_t) {
        if (search_.feed(byte) == PatternSearch::MATCH_COMPLETE) inject(fragment, i + 1);
    });
}

}  // namespace technology::ws::filter
