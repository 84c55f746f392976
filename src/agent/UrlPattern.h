// Whether a URL's path, query and optionally host match configured patterns; the web-server
// configuration keeps lists of them to exclude or pass requests.
#pragma once

#include <cstdint>

#include "agent/InjectionPattern.h"
#include "util/String.h"

namespace agent {

class UrlPattern {
public:
    // The collector's path-and-query rule.
    struct Rule {
        bool enabled = false;
        util::String pathText;
        int32_t pathMatch = 0;
        util::String queryText;
        int32_t queryMatch = 0;
    };

    // Disabled; three empty "starts" patterns, case-sensitive.
    UrlPattern() = default;
    // The three patterns from text and match type, all ignoring case.
    UrlPattern(bool enabled, const util::String& hostText, int32_t hostType, const util::String& pathText,
               int32_t pathType, const util::String& queryText, int32_t queryType);
    // Path and query through InjectionPattern::fromCollectorType; the host pattern matches every
    // host.
    explicit UrlPattern(const Rule& rule);

    // Enabled, and the path and query patterns match.
    bool matches(const util::String& path, const util::String& query) const;
    // As above, and the host pattern matches the host.
    bool matches(const util::String& host, const util::String& path, const util::String& query) const;

    bool isEnabled() const { return enabled_; }
    const util::String& getPathText() const { return path_.getText(); }
    int32_t getPathType() const { return path_.getMatchType(); }
    const util::String& getQueryText() const { return query_.getText(); }
    int32_t getQueryType() const { return query_.getMatchType(); }
    const util::String& getHostText() const { return host_.getText(); }
    int32_t getHostType() const { return host_.getMatchType(); }

private:
    bool enabled_ = false;
    InjectionPattern path_;
    InjectionPattern query_;
    InjectionPattern host_;
};

}  // namespace agent
