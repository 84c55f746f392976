/*
 * Decides whether a URL falls under a configured entry by asking the enabled flag first and then
 * the path, query and host patterns, stopping at the first refusal.
 */
#include "agent/UrlPattern.h"

namespace agent {

UrlPattern::UrlPattern(bool enabled, const util::String& hostText, int32_t hostType, const util::String& pathText,
                       int32_t pathType, const util::String& queryText, int32_t queryType)
    : enabled_(enabled),
      path_(pathText, pathType, true),
      query_(queryText, queryType, true),
      host_(hostText, hostType, true) {}

// host_ is left at its default, an empty starts pattern, so the host never decides for a collector
// rule.
UrlPattern::UrlPattern(const Rule& rule)
    : enabled_(rule.enabled),
      path_(InjectionPattern::fromCollectorType(rule.pathText, rule.pathMatch)),
      query_(InjectionPattern::fromCollectorType(rule.queryText, rule.queryMatch)) {}

bool UrlPattern::matches(const util::String& path, const util::String& query) const {
    return enabled_ && path_.matches(path) && query_.matches(query);
}

bool UrlPattern::matches(const util::String& host, const util::String& path, const util::String& query) const {
    return matches(path, query) && host_.matches(host);
}

}  // namespace agent
