/*
 * Parses inclusion and exclusion rules and decides from them whether a disk or network interface
 * is left out. A replacement empties everything, splits each text at semicolons and sorts the
 * rules meant for this platform into disk and interface lists. A query looks in the cache first,
 * and on a miss matches the lists and stores the outcome, so a decision holds until the next
 * replacement. The describe functions only build text for debug lines.
 */
#include "util/HostMetrics.h"

#include "util/Log.h"
#include "util/PlatformInfo.h"

namespace util {

namespace {

// Two entries read "[ ( ext4, /data ), ( nfs, /mnt ) ]".
String describeDisks(const ArrayList<SymmetricPair<String>>& list) {
    String text("[ ");
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ", ";
        text += "( ";
        text += list.get(i).getFirst();
        text += ", ";
        text += list.get(i).getSecond();
        text += " )";
    }
    text += " ]";
    return text;
}

String describeNames(const ArrayList<String>& list) {
    String text("[ ");
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ", ";
        text += list.get(i);
    }
    text += " ]";
    return text;
}

// " { disk: <disks>, nic: <names> }".
String describeRules(const ArrayList<SymmetricPair<String>>& disks, const ArrayList<String>& nics) {
    String text(" { disk: ");
    text += describeDisks(disks);
    text += ", nic: ";
    text += describeNames(nics);
    text += " }";
    return text;
}

// A null text is matched as an empty one, so only a pattern that accepts empty text fits it.
bool matches(const char* text, const String& pattern) {
    return String::matchesWildcard(text != nullptr ? text : "", pattern.c_str(), true, false);
}

}  // namespace

// The metrics object is still being constructed at this point and its mutex does not exist yet, so
// the reference may only be stored here, not used.
HostMetrics::FilterRules::FilterRules(HostMetrics& metrics, apr_pool_t* pool)
    : metrics_(metrics), diskInclusions_(16), diskExclusions_(16), cache_(pool, true, "FilterRulesCache") {}

HostMetrics::FilterRules::~FilterRules() {}

const char* HostMetrics::FilterRules::getPlatformName() {
    // Worked out once, on the first call; the static string is not changed afterwards, so the
    // returned pointer stays valid for later callers.
    static const String name = [] {
        String platform = formatPlatform(getPlatformType(), ARCH_UNKNOWN, 0);
        int32_t dash = platform.indexOf('-');
        // Keeps what stands before the first dash, such as "linux" from a text starting with
        // "linux-". Without a dash, or with one in first place, the whole text is used.
        return dash > 0 ? platform.substring(0, dash) : platform;
    }();
    return name.c_str();
}

bool HostMetrics::FilterRules::replace(const String& inclusions, const String& exclusions) {
    // Cached decisions come from the old rules and have to go along with them.
    cache_.clear();
    diskInclusions_.clear();
    diskExclusions_.clear();
    nicInclusions_.clear();
    nicExclusions_.clear();
    metrics_.debug("Server updated inclusions: %s", inclusions.c_str());
    metrics_.debug("Server updated exclusions: %s", exclusions.c_str());
    bool parsed = parseText(inclusions, "inclusions", diskInclusions_, nicInclusions_);
    // The call stands before "&& parsed" on purpose: the other way round, a bad inclusion would
    // short-circuit it and the exclusions would not be parsed at all.
    parsed = parseText(exclusions, "exclusions", diskExclusions_, nicExclusions_) && parsed;
    if (metrics_.isDebugging()) metrics_.debug("in-/exclusions (applied filter): %s", describe().c_str());
    return parsed;
}

bool HostMetrics::FilterRules::parseText(const String& text, const char* kind,
                                         ArrayList<SymmetricPair<String>>& disks, ArrayList<String>& nics) {
    ArrayList<String> pieces;
    text.split(';', true, pieces);
    if (metrics_.isDebugging()) {
        metrics_.debug("in-/exclusions (%s tokens): %s", kind, describeNames(pieces).c_str());
    }
    bool parsed = true;
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        const String& piece = pieces.get(i);
        // Doubled or trailing semicolons are no error, and an empty text simply yields no rules
        // and true.
        if (piece.isEmpty()) continue;
        if (!parseRule(piece, disks, nics, getPlatformName())) {
            Log* log = metrics_.getOwner() != nullptr ? metrics_.getOwner()->getLog() : nullptr;
            if (log != nullptr) log->log(Log::WARNING, "Error parsing %s rule %s", kind, piece.c_str());
            // A bad rule is logged and remembered, but the loop goes on so that the remaining
            // rules still apply.
            parsed = false;
        }
    }
    return parsed;
}

bool HostMetrics::FilterRules::parseRule(const String& rule, ArrayList<SymmetricPair<String>>& disks,
                                         ArrayList<String>& nics, const char* platform) {
    ArrayList<String> parts;
    rule.split("(,)", true, parts);
    if (parts.size() == 0) return false;
    const String& word = parts.get(0);
    if (word.equalsIgnoreCase("disk")) {
        // "disk(linux,ext4,/data)" splits into the word, the platform pattern, the type pattern,
        // the path pattern and the piece after the closing bracket, which is counted but not read.
        // A pattern containing a comma or bracket changes the count, and the rule is refused.
        if (parts.size() != 5) return false;
        // A rule for another platform is dropped but still counts as well formed, so one text can
        // serve several platforms without warnings.
        if (matches(platform, parts.get(1))) disks.add(SymmetricPair<String>(parts.get(2), parts.get(3)));
        return true;
    }
    if (word.equalsIgnoreCase("nic")) {
        if (parts.size() != 4) return false;
        if (matches(platform, parts.get(1))) nics.add(parts.get(2));
        return true;
    }
    return false;
}

bool HostMetrics::FilterRules::lookup(const String& key, bool& excluded) {
    HashMap<String, bool>::Entry* entry = cache_.getEntry(key);
    // On a miss the caller's variable is left as it was.
    if (entry == nullptr) return false;
    excluded = entry->value;
    return true;
}

void HostMetrics::FilterRules::store(const String& key, bool excluded) {
    cache_.put(key, excluded);
    // The check comes first because describing the cache walks every entry, which would otherwise
    // happen on each new decision.
    if (metrics_.isDebugging()) metrics_.debug("in-/exclusions (updated cache):  %s", describeCache().c_str());
}

bool HostMetrics::FilterRules::isDiskExcluded(const char* fileSystemType, const char* path) {
    // Disks and interfaces share one cache; the prefix keeps their keys apart.
    String key("disk|");
    key += fileSystemType != nullptr ? fileSystemType : "";
    key += "|";
    key += path != nullptr ? path : "";
    bool excluded = false;
    if (lookup(key, excluded)) return excluded;
    auto matchesAny = [&](const ArrayList<SymmetricPair<String>>& list) {
        for (uint64_t i = 0; i < list.size(); ++i) {
            // Both patterns of the same pair must fit; a type from one rule and a path from
            // another do not combine.
            if (matches(fileSystemType, list.get(i).getFirst()) && matches(path, list.get(i).getSecond())) return true;
        }
        return false;
    };
    // Inclusions only rescue from exclusions. With inclusion (ext4, /data) and exclusion (ext4,
    // *), ext4 on /data stays and ext4 on /tmp is left out; an nfs disk matches neither and stays.
    // Inclusions alone leave nothing out.
    excluded = !matchesAny(diskInclusions_) && matchesAny(diskExclusions_);
    store(key, excluded);
    return excluded;
}

bool HostMetrics::FilterRules::isNicExcluded(const char* name) {
    String key("nic|");
    key += name != nullptr ? name : "";
    bool excluded = false;
    if (lookup(key, excluded)) return excluded;
    auto matchesAny = [&](const ArrayList<String>& list) {
        for (uint64_t i = 0; i < list.size(); ++i) {
            if (matches(name, list.get(i))) return true;
        }
        return false;
    };
    // Same precedence as for disks: a name matching both lists stays in.
    excluded = !matchesAny(nicInclusions_) && matchesAny(nicExclusions_);
    store(key, excluded);
    return excluded;
}

String HostMetrics::FilterRules::describeCache() const {
    String text("{ ");
    bool first = true;
    for (HashMap<String, bool>::Iterator it = cache_.iterator(); it.hasNext();) {
        HashMap<String, bool>::Entry* entry = it.next();
        if (!first) text += ", ";
        first = false;
        text += entry->key;
        text += ": ";
        text += entry->value ? "true" : "false";
    }
    text += " }";
    return text;
}

// When called from a replacement, the cache part is normally empty, since it was cleared just
// before.
String HostMetrics::FilterRules::describe() const {
    String text(" filterRules:");
    text += " { inclusions:";
    text += describeRules(diskInclusions_, nicInclusions_);
    text += ", exclusions:";
    text += describeRules(diskExclusions_, nicExclusions_);
    text += ", cache: ";
    text += describeCache();
    text += " }";
    return text;
}

}  // namespace util
