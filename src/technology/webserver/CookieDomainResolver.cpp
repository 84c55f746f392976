/*
 * Finds the domain on which a host's cookies can be shared among its subdomains without reaching a
 * public suffix. The constructor loads three rule sets; getCookieDomain turns away hosts that are
 * no usable names, splits the rest into suffixes and looks these up from longest to shortest. An
 * empty result means that there is no such domain.
 */
#include "technology/webserver/CookieDomainResolver.h"

#include <cstring>
#include <iterator>

#include "util/IpRange.h"

namespace technology::ws {

namespace {

#include "technology/webserver/PublicSuffixRules.inc"

template <size_t N>
void fill(util::HashSet<const char*>& set, const char* const (&rules)[N]) {
    for (const char* rule : rules) set.add(rule);
}

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

// The sets are built on pool_, so pool_ must stay declared before them in the class.
CookieDomainResolver::CookieDomainResolver(apr_pool_t* parent)
    : pool_(parent, "CookieDomainResolver_pool"),
      normal_(pool_.getPool()),
      wildcard_(pool_.getPool()),
      exception_(pool_.getPool()) {
    fill(normal_, PUBLIC_SUFFIX_NORMAL_RULES);
    fill(wildcard_, PUBLIC_SUFFIX_WILDCARD_RULES);
    fill(exception_, PUBLIC_SUFFIX_EXCEPTION_RULES);
}

// Longest first, an order getCookieDomain relies on: "A.b.com" gives "a.b.com", "b.com", "com".
void CookieDomainResolver::splitSuffixes(const util::String& host, util::ArrayList<util::String>& suffixes) {
    suffixes.clear();
    util::String lower(host);
    lower.toLowerCase();
    for (int32_t p = 0; p < lower.length(); ++p) {
        if (p == 0 || lower.charAt(p - 1) == '.') suffixes.add(lower.substring(p));
    }
}

bool CookieDomainResolver::isValidHostText(const util::String& text) {
    if (text.isEmpty()) return false;
    const char* c = text.c_str();
    for (int32_t i = 0; i < text.length(); ++i) {
        if (!isHostCharacter(c[i])) return false;
    }
    return true;
}

bool CookieDomainResolver::isIpAddress(const util::String& text) {
    // A "/" marks a range, not a single address.
    if (text.indexOf('/') >= 0) return false;
    uint8_t address[util::IpRange::SIZE];
    uint8_t mask[util::IpRange::SIZE];
    if (text.indexOf(':') >= 0) {
        if (text.startsWith("[")) {
            if (text.length() < 2 || !text.endsWith(util::String("]"))) return false;
            const util::String inner = text.substring(1, text.length() - 1);
            return inner.indexOf('[') < 0 && util::IpRange::parse(inner.c_str(), address, mask);
        }
        return util::IpRange::parse(text.c_str(), address, mask);
    }
    return text.indexOf('.') > 0 && util::IpRange::parse(text.c_str(), address, mask);
}

util::String CookieDomainResolver::getCookieDomain(const util::String& host) const {
    if (host.equalsIgnoreCase("localhost") || isIpAddress(host) || !isValidHostText(host)) return util::String();
    // A host with an empty label (a leading dot, two in a row) would make a public suffix the
    // domain.
    if (host.startsWith(".") || host.indexOf(util::String("..")) >= 0) return util::String();
    util::ArrayList<util::String> suffixes;
    splitSuffixes(host, suffixes);
    const uint64_t n = suffixes.size();
    for (uint64_t i = 0; i < n; ++i) {
        const char* suffix = suffixes.get(i).c_str();
        if (normal_.contains(suffix)) return i == 0 ? util::String() : suffixes.get(i - 1);
        if (exception_.contains(suffix)) return suffixes.get(i);
        if (wildcard_.contains(suffix)) return i >= 2 ? suffixes.get(i - 2) : util::String();
    }
    // Without a rule the last label counts as the suffix: "a.b.corp" gives "b.corp", a single
    // label nothing.
    return n >= 2 ? suffixes.get(n - 2) : util::String();
}

}  // namespace technology::ws
