// A chain stage for the filter tests that reads every chunk it is given and records, per pass,
// what it saw; an optional script acts on the fragment after the first chunk of a pass.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "technology/webserver/filter/DataStreamFilter.h"

namespace filtertest {

class StageProbe : public technology::ws::filter::DataStreamFilter {
public:
    using Script = std::function<void(technology::ws::filter::DataFragment&, int pass)>;

    explicit StageProbe(Script script = nullptr, int32_t status = NEED_MORE_DATA)
        : script_(std::move(script)), status_(status) {}

    int32_t process(technology::ws::filter::DataFragment* fragment) override {
        std::string seen;
        uint8_t buffer[1024];
        int64_t length = sizeof buffer;
        bool first = true;
        while (fragment->read(buffer, length)) {
            seen.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
            if (first && script_) script_(*fragment, static_cast<int>(passes.size()));
            first = false;
            length = sizeof buffer;
        }
        passes.push_back(seen);
        return status_;
    }
    util::String describe() override { return "Probe"; }

    std::vector<std::string> passes;

private:
    Script script_;
    int32_t status_;
};

}  // namespace filtertest
