// The injectors that put the agent tag immediately before or immediately after the first
// occurrence of a configured pattern (whitespace runs match any whitespace run). They never give
// up: they answer NEED_MORE_DATA until the pattern is found, also at the end of the stream. Once
// they have injected they answer INJECTED at once and read nothing, so a chain that keeps
// running (re-chunking, compression) never gets a second tag.
#pragma once

#include "technology/webserver/filter/DataStreamFilter.h"
#include "technology/webserver/filter/PatternSearch.h"

namespace technology::ws::filter {

// What both injectors share: the pattern's search, the tag and whether it went in.
class PatternInjector : public DataStreamFilter {
public:
    PatternInjector(const util::String& pattern, const util::String& text) : search_(pattern), text_(text) {}

protected:
    // INJECTED at once after the injection; else each byte read from the fragment goes to
    // step(byte, offset, length) (its offset in the chunk read, the chunk's length) until step
    // injects (INJECTED) or the fragment has no more (NEED_MORE_DATA).
    template <typename Step>
    int32_t scan(DataFragment* fragment, Step step);
    // The tag at offset of the current chunk; the injector is done.
    void inject(DataFragment* fragment, int64_t offset) {
        fragment->insertAt(offset, text_);
        injected_ = true;
    }

    PatternSearch search_;

private:
    util::String text_;
    bool injected_ = false;
};

class BeforeHtmlInjector : public PatternInjector {
public:
    using PatternInjector::PatternInjector;
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "Injector(before)"; }
};

class AfterHtmlInjector : public PatternInjector {
public:
    using PatternInjector::PatternInjector;
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "Injector(after)"; }
};

// Injects nowhere.
class NoopInjector : public DataStreamFilter {
public:
    int32_t process(DataFragment*) override { return UNINTERESTING; }
    util::String describe() override { return "Injector(noop)"; }
};

}  // namespace technology::ws::filter
