// The rules of the JVMTI negotiation that need no collector: the capability table (what is
// requested, what is warned about and in which order), the local restrictions of the allowed
// sets, and the events enabled in their order over a fake JVMTI environment that records the
// calls and fails the ones a case names.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/java/jvmti/JvmtiNegotiation.h"

namespace {

namespace negotiation = technology::java::jvmti::negotiation;
using negotiation::LocalRules;

// Filling the raw memory instead of naming fields covers whatever capabilities the included
// jvmti.h declares. It also sets the reserved bits, so results are compared through bitsOf and not
// byte by byte.
jvmtiCapabilities allCapabilities() {
    jvmtiCapabilities c;
    std::memset(&c, 0xFF, sizeof c);
    return c;
}

jvmtiCapabilities noCapabilities() {
    jvmtiCapabilities c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// Reads the structure through toBitset, the conversion the negotiation itself offers, and returns
// the set bit numbers in ascending order without duplicates. Expected lists must therefore be
// sorted too.
std::vector<int> bitsOf(const jvmtiCapabilities& c) {
    const util::Bitset bits = negotiation::toBitset(c);
    std::vector<int> out;
    for (int n = 0; n < bits.size(); ++n) {
        if (bits.isSet(n)) out.push_back(n);
    }
    return out;
}

// The same listing for a set that is already a Bitset. The event tests use it, where the bit
// number is the JVMTI event number.
std::vector<int> bitsOf(const util::Bitset& bits) {
    std::vector<int> out;
    for (int n = 0; n < bits.size(); ++n) {
        if (bits.isSet(n)) out.push_back(n);
    }
    return out;
}

int occurrences(const std::string& text, const std::string& fragment) {
    int n = 0;
    // The search resumes one character after the last hit, so overlapping hits count as well: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// JVMTI bit numbers of the capabilities the table names.
constexpr int TAG_OBJECTS = 0, OWNED_MONITOR = 5, CONTENDED_MONITOR = 6, MONITOR_INFO = 7, REDEFINE = 9,
              SIGNAL_THREAD = 10, SOURCE_FILE = 11, LINE_NUMBERS = 12, EXCEPTION_EVENTS = 17, SUSPEND = 20,
              REDEFINE_ANY = 21, CURRENT_THREAD_CPU = 22, THREAD_CPU = 23, ALL_CLASS_HOOK = 26, GC_EVENTS = 31,
              OBJECT_FREE = 32, RETRANSFORM = 37, RETRANSFORM_ANY = 38, EXHAUSTION_HEAP = 39, EXHAUSTION_THREADS = 40;

// Lets a lambda set one field by name in a cleared structure and reports where that bit lands. The
// result is -1 when no bit or more than one was set, which matches none of the constants above.
int bitNumber(void (*set)(jvmtiCapabilities&)) {
    jvmtiCapabilities c = noCapabilities();
    set(c);
    const std::vector<int> bits = bitsOf(c);
    return bits.size() == 1 ? bits[0] : -1;
}

// The constants above are written by hand, so a sample is checked against the fields of the real
// structure. OBJECT_FREE is 32, the first bit past the first 32, which shows that the numbering
// runs on across that boundary.
TEST(JvmtiCapabilityBitsTest, BitNumbersFollowTheJvmtiStructure) {
    EXPECT_EQ(TAG_OBJECTS, bitNumber([](jvmtiCapabilities& c) { c.can_tag_objects = 1; }));
    EXPECT_EQ(REDEFINE, bitNumber([](jvmtiCapabilities& c) { c.can_redefine_classes = 1; }));
    EXPECT_EQ(SUSPEND, bitNumber([](jvmtiCapabilities& c) { c.can_suspend = 1; }));
    EXPECT_EQ(OBJECT_FREE, bitNumber([](jvmtiCapabilities& c) { c.can_generate_object_free_events = 1; }));
    // Bits 20 and 40 lie in different bytes (2 and 5), so a conversion that handled just the
    // leading bytes would lose one of them.
    jvmtiCapabilities c = noCapabilities();
    c.can_suspend = 1;
    c.can_generate_resource_exhaustion_threads_events = 1;
    EXPECT_EQ(bitsOf(c), bitsOf(negotiation::fromBitset(negotiation::toBitset(c)))) << "round trip";
    // Eight bits are far fewer than the structure holds. fromBitset has to clear the remainder
    // itself; otherwise leftover memory would appear as extra capabilities next to bit 0.
    util::Bitset shortSet(8);
    shortSet.set(0);
    EXPECT_EQ(std::vector<int>{TAG_OBJECTS}, bitsOf(negotiation::fromBitset(shortSet))) << "missing bytes clear";
}

TEST(JvmtiCapabilityRequestTest, TableRowsReplacedByTheAllowedBits) {
    // The table's capabilities requested whenever allowed (retransformation too, without any
    // flag), object free by its condition: everything else keeps what the environment already
    // possesses.
    const std::set<int> always = {REDEFINE,    REDEFINE_ANY,    ALL_CLASS_HOOK,    CURRENT_THREAD_CPU,
                                  THREAD_CPU,  OWNED_MONITOR,   CONTENDED_MONITOR, MONITOR_INFO,
                                  SUSPEND,     LINE_NUMBERS,    SOURCE_FILE,       TAG_OBJECTS,
                                  GC_EVENTS,   RETRANSFORM,     RETRANSFORM_ANY,   EXHAUSTION_HEAP,
                                  EXHAUSTION_THREADS};
    // "added" comes on top of the seventeen bits in "always". "absent" is already implied by the
    // exact comparison, but checking it separately names the offending bit when a case fails.
    struct Row {
        const char* name;
        LocalRules rules;
        std::set<int> added;
        std::set<int> absent;
    };
    // classUnloading has three cases here: the default -1 (automatic), 1 (on) and
    // CLASS_UNLOADING_NO. The first two request object free events, the last does not.
    LocalRules unloadingNo;
    unloadingNo.classUnloading = negotiation::CLASS_UNLOADING_NO;
    LocalRules unloadingYes;
    unloadingYes.classUnloading = 1;
    LocalRules exceptions;
    exceptions.debugException = true;
    const Row rows[] = {
        {"auto unloading asks for object free", LocalRules(), {OBJECT_FREE}, {EXCEPTION_EVENTS}},
        {"unloading yes", unloadingYes, {OBJECT_FREE}, {}},
        {"unloading no", unloadingNo, {}, {OBJECT_FREE}},
        {"exception events only with their flag", exceptions, {OBJECT_FREE, EXCEPTION_EVENTS}, {}},
    };
    const jvmtiCapabilities all = allCapabilities();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing is possessed while everything is allowed and potentially available, so
        // differences between the rows come from the local rules alone.
        const std::vector<int> request = bitsOf(negotiation::capabilityRequest(noCapabilities(), all, all, row.rules));
        std::set<int> expected = always;
        expected.insert(row.added.begin(), row.added.end());
        // The std::set sorts and removes duplicates, giving the same ascending order as bitsOf.
        // With unloading off the request has 17 bits, with automatic unloading 18, and with the
        // exception flag 19.
        EXPECT_EQ(std::vector<int>(expected.begin(), expected.end()), request);
        for (int bit : row.absent) EXPECT_EQ(request.end(), std::find(request.begin(), request.end(), bit)) << bit;
    }

    // A possessed capability outside the table stays; a table row that is not allowed is dropped
    // even when possessed.
    jvmtiCapabilities possessed = noCapabilities();
    possessed.can_signal_thread = 1;
    possessed.can_suspend = 1;
    jvmtiCapabilities allowed = all;
    // The potential set passed below still contains can_suspend, so its removal from the request
    // can come from the allowed set alone.
    allowed.can_suspend = 0;
    const std::vector<int> request = bitsOf(negotiation::capabilityRequest(possessed, allowed, all, LocalRules()));
    EXPECT_NE(request.end(), std::find(request.begin(), request.end(), SIGNAL_THREAD));
    EXPECT_EQ(request.end(), std::find(request.begin(), request.end(), SUSPEND));

    // The exception flag never asks for what the virtual machine cannot give.
    jvmtiCapabilities potential = all;
    // The allowed set still has the exception bit and the rules still ask for it, which leaves the
    // potential set as the one thing that can keep bit 17 out.
    potential.can_generate_exception_events = 0;
    const std::vector<int> withoutException =
        bitsOf(negotiation::capabilityRequest(noCapabilities(), all, potential, exceptions));
    EXPECT_EQ(withoutException.end(), std::find(withoutException.begin(), withoutException.end(), EXCEPTION_EVENTS));
}

TEST(JvmtiCapabilityRequestTest, LocalRulesCutTheAllowedSet) {
    // "cleared" lists what the two switches remove from a full set. The cuts add up: with both in
    // effect, bits 9, 31 and 32 go because of instrumentation and bit 20 because of jdwp.
    struct Row {
        const char* name;
        bool instrumentation;
        bool jdwp;
        std::set<int> cleared;
    };
    const Row rows[] = {
        {"nothing to cut", true, false, {}},
        {"instrumentation disabled", false, false, {REDEFINE, OBJECT_FREE, GC_EVENTS}},
        {"jdwp on the command line", true, true, {SUSPEND}},
        {"both", false, true, {REDEFINE, OBJECT_FREE, GC_EVENTS, SUSPEND}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalRules rules;
        rules.instrumentationEnabled = row.instrumentation;
        rules.jdwpOnCommandLine = row.jdwp;
        jvmtiCapabilities allowed = allCapabilities();
        // restrictAllowed changes its first argument in place. The potential set is full here, so
        // the cut shows the rules by themselves.
        negotiation::restrictAllowed(allowed, allCapabilities(), rules);
        // Every capability the structure names (a copy need not keep its reserved bits), less the cut.
        std::vector<int> expected;
        // The comparison is exact, so it also proves what must survive: with instrumentation
        // disabled REDEFINE_ANY, RETRANSFORM and ALL_CLASS_HOOK remain allowed, although REDEFINE
        // is gone.
        for (int n : bitsOf(allCapabilities())) {
            if (row.cleared.count(n) == 0) expected.push_back(n);
        }
        EXPECT_EQ(expected, bitsOf(allowed));
    }
    // What the collector allows beyond the virtual machine's potential set is not kept.
    jvmtiCapabilities allowed = allCapabilities();
    // The default rules cut nothing, so the result is the intersection with the potential set:
    // from all bits down to bit 0.
    jvmtiCapabilities potential = noCapabilities();
    potential.can_tag_objects = 1;
    negotiation::restrictAllowed(allowed, potential, LocalRules());
    EXPECT_EQ(std::vector<int>{TAG_OBJECTS}, bitsOf(allowed));
}

TEST(JvmtiCapabilityRequestTest, BrokenRedefinitionVersions) {
    // Particular builds are matched, not a range: 14.0-b16 is broken, while b17 is not. Text after
    // the build is tolerated, as in 14.1-b02-custom, but 14.0-b1, a mere beginning of 14.0-b16,
    // does not match. An empty or null version counts as not broken.
    const struct {
        const char* version;
        bool broken;
    } rows[] = {{"14.0-b16", true},  {"14.1-b02-custom", true},     {"14.0-b1", false},
                {"14.0-b17", false}, {"17.0.15+6-Debian-1", false}, {"", false},
                {nullptr, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.broken, negotiation::isBrokenRedefinitionVersion(row.version))
            << (row.version != nullptr ? row.version : "null");
    }
}

// The array order is the expected log order. "thread time mode" is not a warning of the table but
// the marker written by the test's callback, and its place fixes when the callback runs: after the
// class hook warning and before the one about thread CPU time. Texts must match the log character
// for character.
const char* const ALL_WARNINGS[] = {
    "Capability can_redefine_classes not available. Hot Sensor placement is not available in this virtual machine.",
    "Capability can_redefine_any_class not available. There may be problems with Hot Sensor placement.",
    "Capability can_generate_all_class_hook_events not available. Class transformations are not possible.",
    "thread time mode",
    "Capability can_get_thread_cpu_time not available. The Thread View will not have any cpu time informations.",
    "Capability can_get_owned_monitor_info not available.",
    "Capability can_get_current_contended_monitor not available.",
    "Capability can_get_monitor_info not available.",
    ("Capability can_suspend not available, this is often due to another agent running (e.g. jdwp). Suspending "
     "threads might be unreliable."),
    "Capability can_get_line_numbers not available.",
    "Capability can_get_source_file_name not available.",
    "Capability can_tag_objects not available.",
    "Capability can_generate_object_free_events not available.",
    "Capability can_generate_garbage_collection_events not available.",
    "Capability can_retransform_classes not available.",
    "Capability can_retransform_any_class not available.",
    "Capability can_generate_resource_exhaustion_heap_events not available.",
    "Capability can_generate_resource_exhaustion_threads_events not available.",
};

// The warning lines (and the marker the callback writes) in the order logged.
std::vector<std::string> warningsLogged(const jvmtiCapabilities& allowed, LocalRules& rules) {
    testsupport::LogCapture capture;
    // The callback writes to the same log as the warnings, so its position among them can be read
    // from the text. rules is passed on by reference because the call may change classUnloading,
    // which the cases check afterwards.
    negotiation::warnMissingCapabilities(capture.get(), allowed, rules, [&capture] {
        util::Log::logAt(capture.get(), util::Log::WARNING, "thread time mode");
    });
    const std::string text = capture.text();
    std::vector<std::string> found;
    size_t from = 0;
    // Each round takes the known text that starts earliest at or after "from", then continues
    // behind it, so a warning logged twice is returned twice. When two texts start at the same
    // place the longer wins. Text missing from ALL_WARNINGS is passed over, so a new warning has
    // to be added there before these tests can see it.
    for (;;) {
        size_t best = std::string::npos;
        const char* which = nullptr;
        for (const char* warning : ALL_WARNINGS) {
            const size_t at = text.find(warning, from);
            if (at != std::string::npos &&
                (best == std::string::npos || at < best || (at == best && std::strlen(warning) > std::strlen(which)))) {
                best = at;
                which = warning;
            }
        }
        if (which == nullptr) break;
        found.push_back(which);
        from = best + std::strlen(which);
    }
    return found;
}

TEST(JvmtiCapabilityWarningsTest, TableOrderAndConditions) {
    LocalRules everything;
    const std::vector<std::string> all(std::begin(ALL_WARNINGS), std::end(ALL_WARNINGS));
    {
        // Each block works on its own copy of the rules, since warnMissingCapabilities can write
        // to them and a change would otherwise leak into the next case.
        SCOPED_TRACE("nothing allowed: every warning, the object-free one because tags are missing");
        LocalRules rules = everything;
        EXPECT_EQ(all, warningsLogged(noCapabilities(), rules));
        // Without can_tag_objects the call itself switches class unloading from -1 to off. The
        // later cases rely on the same link: with tags allowed, a missing object free capability
        // is warned about when unloading is off.
        EXPECT_EQ(negotiation::CLASS_UNLOADING_NO, rules.classUnloading);
    }
    {
        SCOPED_TRACE("instrumentation disabled: no redefinition, object-free or collection warning");
        LocalRules rules = everything;
        rules.instrumentationEnabled = false;
        std::vector<std::string> expected;
        for (const std::string& w : all) {
            // Three of the eighteen entries drop out. can_redefine_any_class is a different text
            // and stays expected even though can_redefine_classes is not.
            if (w.find("can_redefine_classes") == std::string::npos && w.find("object_free") == std::string::npos &&
                w.find("garbage_collection") == std::string::npos) {
                expected.push_back(w);
            }
        }
        EXPECT_EQ(expected, warningsLogged(noCapabilities(), rules));
    }
    {
        SCOPED_TRACE("JVMTI 1.0: no retransform or exhaustion warning");
        LocalRules rules;
        rules.jvmti11 = false;
        const std::vector<std::string> got = warningsLogged(noCapabilities(), rules);
        // The four missing entries are the two for retransformation and the two for resource
        // exhaustion, so 14 of 18 remain, the marker included.
        EXPECT_EQ(all.size() - 4, got.size());
        for (const std::string& w : got) {
            EXPECT_EQ(std::string::npos, w.find("retransform")) << w;
            EXPECT_EQ(std::string::npos, w.find("resource_exhaustion")) << w;
        }
    }
    {
        SCOPED_TRACE("tags allowed, object free missing: its warning only with unloading configured off");
        jvmtiCapabilities allowed = allCapabilities();
        allowed.can_generate_object_free_events = 0;
        LocalRules autoUnloading;
        // The marker appears although the CPU time capabilities are allowed, so the callback does
        // not depend on a warning being due.
        EXPECT_EQ(std::vector<std::string>{"thread time mode"}, warningsLogged(allowed, autoUnloading));
        // Tags are allowed here, so the automatic setting is left untouched, unlike in the first
        // case.
        EXPECT_EQ(-1, autoUnloading.classUnloading);
        LocalRules unloadingNo;
        unloadingNo.classUnloading = negotiation::CLASS_UNLOADING_NO;
        EXPECT_EQ(
            (std::vector<std::string>{"thread time mode", "Capability can_generate_object_free_events not available."}),
            warningsLogged(allowed, unloadingNo));
    }
}

// A JVMTI environment whose SetEventNotificationMode records its calls and fails those listed.
struct FakeEvents {
    // The JVMTI function table holds plain function pointers that carry no object of ours, so the
    // record has to be static. It is shared by all instances, and a case should use one FakeEvents
    // at a time.
    static std::vector<int> calls;
    static std::set<int> failing;

    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event, jthread thread,
                                                       ...) {
        // Rejected before it is recorded: an attempt to disable an event, or to enable it for a
        // single thread, shows up as a missing entry in "calls".
        if (mode != JVMTI_ENABLE || thread != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        // Recorded before the outcome is decided, so "calls" lists attempts, including those that
        // fail.
        calls.push_back(event);
        return failing.count(event) != 0 ? JVMTI_ERROR_NOT_AVAILABLE : JVMTI_ERROR_NONE;
    }

    // Clears the shared record, so "failing" must be filled after construction. The other table
    // entries stay null, which makes a call to any further JVMTI function crash instead of passing
    // unnoticed. env points into this same object, so a copy would still use the original's table.
    FakeEvents() {
        std::memset(&table, 0, sizeof table);
        table.SetEventNotificationMode = &setEventNotificationMode;
        env.functions = &table;
        calls.clear();
        failing.clear();
    }

    jvmtiInterface_1_ table;
    _jvmtiEnv env;
};
std::vector<int> FakeEvents::calls;
std::set<int> FakeEvents::failing;

TEST(JvmtiEventNegotiationTest, EventsEnabledInTableOrder) {
    struct Row {
        const char* name;
        bool instrumentation;
        int32_t classUnloading;
        bool debugException;
        std::vector<int> enabled;
    };
    // The numbers are JVMTI event numbers in call order, beginning with the class file load hook
    // (54), VM start (57) and VM init (50). Switching unloading off removes class load (55) and
    // object free (83). Disabling instrumentation removes 54, 55, 56, 81, 82 and 83. Exception
    // (58) needs its flag.
    const Row rows[] = {
        {"everything", true, -1, true, {54, 57, 50, 51, 52, 53, 55, 56, 71, 58, 83, 81, 82, 80}},
        {"without the exception flag", true, 1, false, {54, 57, 50, 51, 52, 53, 55, 56, 71, 83, 81, 82, 80}},
        {"class unloading off",
         true,
         negotiation::CLASS_UNLOADING_NO,
         false,
         {54, 57, 50, 51, 52, 53, 56, 71, 81, 82, 80}},
        {"instrumentation disabled", false, -1, false, {57, 50, 51, 52, 53, 71, 80}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeEvents fake;
        testsupport::LogCapture capture;
        LocalRules rules;
        rules.instrumentationEnabled = row.instrumentation;
        rules.classUnloading = row.classUnloading;
        rules.debugException = row.debugException;
        util::Bitset allowed = negotiation::potentialEvents();
        // The same rules go to both steps: first they cut the allowed set in place, then
        // enableEvents reads them again while walking its table.
        negotiation::restrictAllowedEvents(allowed, rules);
        const util::Bitset possessed = negotiation::enableEvents(&fake.env, capture.get(), allowed, rules);
        EXPECT_EQ(row.enabled, FakeEvents::calls);
        // The returned Bitset has no order, so it is compared with the sorted list; the call order
        // was checked just before.
        std::vector<int> sorted = row.enabled;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, bitsOf(possessed));
        // Events excluded by the local rules are left out silently. A warning is for an event that
        // the rules want but that is not allowed or is refused.
        EXPECT_FALSE(capture.contains("not available")) << capture.text();
        EXPECT_FALSE(capture.contains("FAILED")) << capture.text();
    }
}

TEST(JvmtiEventNegotiationTest, NotAllowedAndFailedEventsAreWarnedAndLeftOut) {
    LocalRules rules;
    // With this flag set the exception event is wanted too, so all fourteen events of the table
    // take part in the cases below.
    rules.debugException = true;
    {
        SCOPED_TRACE("a collector that allows nothing");
        FakeEvents fake;
        testsupport::LogCapture capture;
        util::Bitset none(negotiation::SET_BITS);
        const util::Bitset possessed = negotiation::enableEvents(&fake.env, capture.get(), none, rules);
        // An event that is not allowed is not even attempted: it leads to a warning and no JVMTI
        // call.
        EXPECT_TRUE(FakeEvents::calls.empty());
        EXPECT_EQ(0, possessed.count());
        for (const char* text :
             {"JVMTI based class load interception not available\nContinuing with uninstrumented program execution.",
              "JVMTI VMStart event not available", "JVMTI VMInit event not available",
              "JVMTI VMDeath event not available", "JVMTI ThreadStart event not available",
              "JVMTI ThreadEnd event not available", "JVMTI ClassLoad event not available",
              "JVMTI ClassPrepare event not available", "JVMTI DataDumpRequest event not available",
              "JVMTI Exception event not available",
              "JVMTI ObjectFree event not available\nUnloaded classes won't be freed at the server and may cause "
              "memory "
              "problems.",
              "JVMTI GarbageCollectionStart event not available", "JVMTI GarbageCollectionFinish event not available",
              "JVMTI ResourceExchausted event not available"}) {
            // Counting instead of searching also catches a warning that is logged twice.
            EXPECT_EQ(1, occurrences(capture.text(), testsupport::asLogged(text))) << text << "\n" << capture.text();
        }
    }
    {
        SCOPED_TRACE("events the virtual machine refuses");
        FakeEvents fake;
        // Assigned after the FakeEvents is constructed, because its constructor empties this set.
        FakeEvents::failing = {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_THREAD_END};
        testsupport::LogCapture capture;
        const util::Bitset possessed =
            negotiation::enableEvents(&fake.env, capture.get(), negotiation::potentialEvents(), rules);
        // One refusal must not end the loop. The class file load hook comes first in the table,
        // yet all fourteen events are attempted, and 14 - 2 = 12 end up possessed.
        EXPECT_EQ(14u, FakeEvents::calls.size()) << "the rest goes on";
        EXPECT_FALSE(possessed.isSet(JVMTI_EVENT_THREAD_END));
        EXPECT_FALSE(possessed.isSet(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK));
        EXPECT_EQ(12, possessed.count());
        EXPECT_TRUE(capture.contains(testsupport::asLogged(
            "JVMTI based class load interception *FAILED*\nContinuing with uninstrumented program execution.")));
        EXPECT_TRUE(capture.contains("JVMTI ThreadEnd event *FAILED*"));
        // A refusal by the virtual machine and a gap in the allowed set are worded differently, so
        // the log tells the two causes apart.
        EXPECT_FALSE(capture.contains("not available"));
    }
    {
        SCOPED_TRACE("the collector's set cut to events 50 to 84");
        // Bits on both sides of each limit show that the limits are inclusive: 49 and 85 are cut,
        // 50 and 84 stay. Event 84 survives although enableEvents does not request it in the cases
        // above, so this step filters by range and not by the table.
        util::Bitset allowed(negotiation::SET_BITS);
        allowed.set(10);
        allowed.set(49);
        allowed.set(50);
        allowed.set(84);
        allowed.set(85);
        allowed.set(127);
        negotiation::restrictAllowedEvents(allowed, rules);
        EXPECT_EQ((std::vector<int>{50, 84}), bitsOf(allowed));
    }
}

}  // namespace
