// The injectors that put the agent tag immediately before or immediately after the first
// occurrence of a configured pattern (whitespace runs match any whitespace run). They never give
// up: they answer NEED_MORE_DATA until the pattern is found, also at the end of the stream. Once
// they have injected they answer INJECTED at once and read nothing, so a chain that keeps
// running (re-chunking, compression) never gets a second tag.
#pragma once

#include "technology/webserver/filter/DataStreamFilter.h"
#include "technology/webserver/filter/PatternSearch.h"

namespace technology::ws::filter {

class BeforeHtmlInjector : public DataStreamFilter {
public:
    BeforeHtmlInjector(const util::String& pattern, const util::String& text);
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "Injector(before)"; }

private:
    PatternSearch search_;
    util::String text_;
    bool injected_ = false;
};

class AfterHtmlInjector : public DataStreamFilter {
public:
    AfterHtmlInjector(const util::String& pattern, const util::String& text);
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "Injector(after)"; }

private:
    PatternSearch search_;
    util::String text_;
    bool injected_ = false;
};

// Injects nowhere.
class NoopInjector : public DataStreamFilter {
public:
    int32_t process(DataFragment*) override { return UNINTERESTING; }
    util::String describe() override { return "Injector(noop)"; }
};

}  // namespace technology::ws::filter
