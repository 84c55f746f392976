// The performance-counter event: which subscriptions it reads and how (plain instances, ASP.NET
// counters summed over the application domains, instances carrying the process id), what it
// marks in the repository, its bytes, its interval and its quiet first run.
#include "technology/shared/event/PerformanceCounterEventProvider.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "agent/communication/EventSender.h"
#include "platform/PerfCounters.h"
#include "support/agent/EventBytes.h"
#include "support/base/ProcTree.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/PerfMonSubscription.h"
// Complete before the channel headers, whose inline members delete a connection.
#include "support/agent/TestChannels.h"
#include "util/SocketConnection.h"

namespace {

using agent::PerformanceCounters;
using platform::PerfCounters;
using technology::shared::event::PerformanceCounterEventProvider;
using testsupport::ChannelAgent;
using testsupport::OptionList;

// The expected value 300000 for "ID Process" is this number times 1000, the scale in which the
// event carries its values.
constexpr int32_t OWN_PID = 300;
constexpr char ASP_NET[] = "ASP.NET Apps v4.0.30319";
constexpr char W3WP[] = "W3SVC_W3WP";

// The procfs layer plus objects this machine lacks: per object the instances in order, each
// with its counters' raw values (a missing counter or instance cannot be read).
class ExtraObjectsLayer : public PerfCounters {
public:
    using Instances = std::vector<std::pair<std::string, std::map<std::string, int64_t>>>;

    explicit ExtraObjectsLayer(const std::string& root) : PerfCounters(root) {}

    // Gives the same status for a missing instance and a missing counter. The failing object has
    // no entry in objects, so its paths are reported that way too.
    uint32_t validatePath(const std::string& path) override {
        platform::CounterPathElements e;
        if (!extra(path, e)) return PerfCounters::validatePath(path);
        return find(e) != nullptr ? 0 : STATUS_NO_INSTANCE;
    }
    // Accepts a path of an extra object without checking that its counter exists; a missing one
    // fails only when its value is read. The query is not recorded, so these counters stay in
    // added_ until removeCounter is called for them.
    uint32_t addCounter(Handle query, const std::string& path, Handle& counter) override {
        platform::CounterPathElements e;
        if (!extra(path, e)) return PerfCounters::addCounter(query, path, counter);
        // Handles of the extra objects start above 2^40, so the first is 2^40 + 1. The other
        // methods tell by that limit which layer a handle belongs to, which holds as long as the
        // base class hands out smaller ones.
        counter = EXTRA_HANDLES + next_++;
        added_[counter] = e;
        return 0;
    }
    uint32_t removeCounter(Handle counter) override {
        if (counter < EXTRA_HANDLES) return PerfCounters::removeCounter(counter);
        // erase returns 0 for a handle that is unknown or already removed, so removing twice is
        // reported as an invalid handle.
        return added_.erase(counter) == 1 ? 0 : STATUS_INVALID_HANDLE;
    }
    uint32_t getFormattedCounterValue(Handle counter, uint32_t format,
                                      platform::FormattedCounterValue& value) override {
        if (counter < EXTRA_HANDLES) return PerfCounters::getFormattedCounterValue(counter, format, value);
        auto it = added_.find(counter);
        if (it == added_.end()) return STATUS_INVALID_HANDLE;
        // The value is looked up in objects at each read, not stored when the counter is added, so
        // no collection step is needed before it.
        const int64_t* raw = find(it->second);
        if (raw == nullptr) return STATUS_INVALID_DATA;
        // With FORMAT_1000 a raw 2 is returned as 2000; without it the raw value is returned
        // unchanged. Only largeValue is filled in.
        value.largeValue = (format & FORMAT_1000) != 0 ? *raw * 1000 : *raw;
        return 0;
    }
    uint32_t enumObjectItems(const std::string& machine, const std::string& object,
                             std::vector<std::string>& instances) override {
        // Stands before the lookup so that a listing failure differs from an object that is merely
        // absent, which goes to the base class below. Names are appended to instances in the order
        // of the table, and what the vector already held is kept.
        if (object == failingObject) return STATUS_INVALID_ARGUMENT;
        auto it = objects.find(object);
        if (it == objects.end()) return PerfCounters::enumObjectItems(machine, object, instances);
        for (const auto& instance : it->second) instances.push_back(instance.first);
        return 0;
    }

    std::map<std::string, Instances> objects;
    std::string failingObject;

private:
    static constexpr Handle EXTRA_HANDLES = Handle(1) << 40;

    bool extra(const std::string& path, platform::CounterPathElements& e) const {
        // The failing object counts as extra although it has no entry, which keeps its paths away
        // from the procfs layer.
        return parseCounterPath(path, e) == 0 && (objects.count(e.object) == 1 || e.object == failingObject);
    }
    // Stops at the first instance with the wanted name: if that one lacks the counter, the result
    // is null even if a later instance of the same name has it. The pointer leads into objects and
    // holds only while that entry exists.
    const int64_t* find(const platform::CounterPathElements& e) const {
        auto object = objects.find(e.object);
        if (object == objects.end()) return nullptr;
        for (const auto& instance : object->second) {
            if (instance.first != e.instance) continue;
            auto counter = instance.second.find(e.counter);
            return counter != instance.second.end() ? &counter->second : nullptr;
        }
        return nullptr;
    }

    Handle next_ = 1;
    std::map<Handle, platform::CounterPathElements> added_;
};

// An agent whose counters read the fixture tree as process 300.
class CountersAgent : public ChannelAgent {
public:
    // The layer is borrowed and has to outlive the agent; in the fixture it is declared earlier
    // for that reason. The base class is already built here, so its log can be passed on.
    CountersAgent(const OptionList& options, PerfCounters& layer) : ChannelAgent(options) {
        counters_.reset(new PerformanceCounters(getLog(), OWN_PID, this, &layer));
        counters_->init();
    }
    // Releases the counters while the ChannelAgent base, whose log and address they were given,
    // still exists.
    ~CountersAgent() override { counters_.reset(); }
    agent::PerformanceCounters* getPerformanceCounters() override { return counters_.get(); }

private:
    std::unique_ptr<PerformanceCounters> counters_;
};

// Counts the preparations the timer runs asked for.
class CountingProvider : public PerformanceCounterEventProvider {
public:
    using PerformanceCounterEventProvider::PerformanceCounterEventProvider;
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override {
        // Counts before delegating, so a preparation that finds nothing to send is counted as
        // well. The interval test depends on this, as it has no subscriptions.
        ++prepared;
        return PerformanceCounterEventProvider::prepare(subAgentId, arguments);
    }
    int prepared = 0;
};

struct Subscription {
    int32_t id;
    const char* object;
    const char* counter;
    const char* instance;
};

class PerformanceCounterEventTest : public ::testing::Test {
protected:
    // Both processes are called "app", so the value 300000 rather than 100000 proves that the
    // placeholder led to process 300.
    PerformanceCounterEventTest() {
        tree.addProcess(100, "app");
        tree.addProcess(OWN_PID, "app");
        // The two instances of the default domains give 3 + 4 = 7. The other site with 100 and the
        // total with 107 are there to spoil the sum if an instance too many is included.
        layer.objects[ASP_NET] = {{"_LM_W3SVC_1_ROOT_shop", {{"Requests Executing", 3}}},
                                  {"_LM_W3SVC_1_ROOT_blog", {{"Requests Executing", 4}}},
                                  {"_LM_W3SVC_2_ROOT", {{"Requests Executing", 100}}},
                                  {"__Total__", {{"Requests Executing", 107}}}};
        // Two instances carry [300]. The expected 2000 belongs to the first; adding them up would
        // give 5000 and taking the last 3000.
        layer.objects[W3WP] = {{"1_app[100]", {{"Active Requests", 1}}},
                               {"2_app[300]", {{"Active Requests", 2}}},
                               {"3_other[300]", {{"Active Requests", 3}}}};
    }

    // Creates the agent on the first call. Options passed while an agent exists have no effect, so
    // a test that needs others must reset agent_ beforehand.
    CountersAgent& agent(const OptionList& options = {}) {
        if (!agent_) {
            OptionList all{{"agentname", "perf"}};
            all.insert(all.end(), options.begin(), options.end());
            agent_.reset(new CountersAgent(all, layer));
        }
        return *agent_;
    }
    void subscribe(const std::vector<Subscription>& subscriptions) {
        for (const Subscription& s : subscriptions) {
            agent().getPerfMonSubscriptionRepository()->addSubscription(util::PerfMonSubscription(
                s.id, util::String(s.object), util::String(s.counter), util::String(s.instance)));
        }
    }
    PerformanceCounterEventProvider& provider() {
        if (!provider_) {
            // The function reads the domains member when it is called, not when the provider is
            // built. A test can therefore change the list between two events.
            provider_.reset(new PerformanceCounterEventProvider(&agent(), [this] {
                std::vector<util::String> names;
                for (const std::string& name : domains) names.push_back(util::String(name.c_str()));
                return names;
            }));
        }
        return *provider_;
    }
    // The record of one send; empty when nothing was sent.
    testsupport::Bytes emit() {
        // The provider and the manager are kept between calls, so a second emit is a second
        // preparation by the same provider.
        return testsupport::writtenRecord(manager, provider(),
                                          PerformanceCounterEventProvider::Arguments(agent().getPerformanceCounters()));
    }
    // The (runtime id, value) pairs of a record, checking its layout on the way.
    std::map<int32_t, int64_t> valuesOf(const testsupport::Bytes& record, int64_t* generation = nullptr) {
        std::map<int32_t, int64_t> values;
        size_t at = 0;
        // Reads n bytes with the most significant first: 00 00 32 gives 50. On a record that is
        // too short, at() throws and the test fails instead of reading past the end.
        auto take = [&](int n) {
            uint64_t v = 0;
            for (int i = 0; i < n; ++i) v = v << 8 | record.at(at++);
            return v;
        };
        // The length counts the whole record, its own three bytes included. The header takes 3 + 1
        // + 8 + 8 + 4 = 24 bytes and each entry 4 + 1 + 8 = 13, so a record with two values has 50
        // bytes.
        const size_t length = take(3);
        EXPECT_EQ(record.size(), length);
        EXPECT_EQ(54u, take(1));
        // These eight bytes are passed over unchecked; the next eight are the generation.
        take(8);
        const int64_t completion = static_cast<int64_t>(take(8));
        if (generation != nullptr) *generation = completion;
        const uint32_t n = static_cast<uint32_t>(take(4));
        EXPECT_EQ(record.size(), at + n * 13u);
        // The expectation above does not stop the function, so the second condition keeps a wrong
        // count from running past the record.
        for (uint32_t i = 0; i < n && at + 13 <= record.size(); ++i) {
            const int32_t id = static_cast<int32_t>(take(4));
            EXPECT_EQ(11u, take(1));
            // An id that occurs twice keeps only its last value here.
            values[id] = static_cast<int64_t>(take(8));
        }
        return values;
    }
    // Returns -1 for an id the repository does not hold, which cannot be confused with the marks 0
    // and 1.
    int availability(int32_t id) {
        for (auto it = agent().getPerfMonSubscriptionRepository()->iterate(); it.hasNext();) {
            const auto* entry = it.next();
            if (entry->key == id) return entry->value.available;
        }
        return -1;
    }

    // The order of these members matters. The layer is built from the root of the tree, the agent
    // uses the layer and the provider holds a pointer to the agent, so destruction in reverse
    // order removes each user before what it uses.
    testsupport::ProcTree tree;
    ExtraObjectsLayer layer{tree.root()};
    // The names end in "-1-131" and "-2-132", which the instance names of the ASP.NET object lack.
    // The provider has to match "_LM_W3SVC_1_ROOT_shop" without that ending.
    std::vector<std::string> domains{"_LM_W3SVC_1_ROOT_shop-1-131", "_LM_W3SVC_1_ROOT_blog-2-132"};
    technology::shared::FixedSizeBufferManager manager{nullptr, nullptr, 4, 100, 256, 16};
    std::unique_ptr<CountersAgent> agent_;
    std::unique_ptr<PerformanceCounterEventProvider> provider_;
};

// Per case: the subscriptions, the values expected in the event (none: no event), and each
// subscription's availability afterwards (1 also for one left unmarked).
TEST_F(PerformanceCounterEventTest, WhatEachSubscriptionReports) {
    // Values are raw counters times 1000, as in 3 + 4 = 7 giving 7000. The cases separate three
    // outcomes: a counter that cannot be read is marked 0, a missing object or instance leaves its
    // mark at 1, and a failed listing suppresses the whole event, including the readable
    // subscription beside it.
    const struct {
        const char* name;
        std::vector<Subscription> subscriptions;
        std::map<int32_t, int64_t> values;
        std::map<int32_t, int> available;
        std::string failingObject;
    } cases[] = {
        {"plain instance, placeholder expanded",
         {{1, "Process", "ID Process", "{monitored_process}"}},
         {{1, 300000}},
         {{1, 1}},
         ""},
        {"ASP.NET summed over the instances of the two domains",
         {{2, ASP_NET, "Requests Executing", "{appDomain:asp.net}"}},
         {{2, 7000}},
         {{2, 1}},
         ""},
        {"first instance with the bracketed process id",
         {{3, W3WP, "Active Requests", "{pid}"}},
         {{3, 2000}},
         {{3, 1}},
         ""},
        {"counter missing: no event, marked unavailable",
         {{4, "Process", "No Such Counter", "{monitored_process}"}},
         {},
         {{4, 0}},
         ""},
        {"ASP.NET counter no domain instance has: unavailable, the others still sent",
         {{5, ASP_NET, "Missing", "{appDomain:asp.net}"}, {1, "Process", "ID Process", "{monitored_process}"}},
         {{1, 300000}},
         {{5, 0}, {1, 1}},
         ""},
        {"ASP.NET object missing: skipped",
         {{6, "ASP.NET Apps v2.0.50727", "Requests Executing", "{appDomain:asp.net}"},
          {1, "Process", "ID Process", "{monitored_process}"}},
         {{1, 300000}},
         {{6, 1}, {1, 1}},
         ""},
        {"ASP.NET listing failure: no event at all",
         {{7, "ASP.NET Broken", "Requests Executing", "{appDomain:asp.net}"},
          {1, "Process", "ID Process", "{monitored_process}"}},
         {},
         {{7, 1}},
         "ASP.NET Broken"},
        {"no instance with the process id: unmarked", {{8, W3WP, "Active Requests", "{pid}0"}}, {}, {{8, 1}}, ""},
        {"bracketed instance whose counter fails: unavailable", {{9, W3WP, "Missing", "{pid}"}}, {}, {{9, 0}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are dropped together, because the provider was built with a pointer to this agent.
        // The new agent starts with an empty repository, so marks of one case do not reach the
        // next.
        agent_.reset();
        provider_.reset();
        // The layer is shared by all the cases, so this is set anew each time, and before
        // subscribe creates the agent that reads through the layer.
        layer.failingObject = c.failingObject;
        subscribe(c.subscriptions);
        const testsupport::Bytes record = emit();
        if (c.values.empty()) {
            EXPECT_TRUE(record.empty());
        } else {
            EXPECT_EQ(c.values, valuesOf(record));
        }
        // Checked after emit, because it is the preparation of the event that sets the marks.
        for (const auto& a : c.available) EXPECT_EQ(a.second, availability(a.first)) << "subscription " << a.first;
    }
}

// Two values in one record, with the generation of the last bulk subscription; the next
// preparation replaces them.
TEST_F(PerformanceCounterEventTest, RecordCarriesTheGenerationAndTheLatestValues) {
    subscribe({{1, "Process", "ID Process", "{monitored_process}"},
               {2, ASP_NET, "Requests Executing", "{appDomain:asp.net}"}});
    agent().getPerfMonSubscriptionRepository()->setCompletion(77);
    int64_t generation = 0;
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((std::map<int32_t, int64_t>{{1, 300000}, {2, 7000}}), valuesOf(emit(), &generation));
    EXPECT_EQ(77, generation);

    // Drops the blog domain, which leaves only the shop instance with 3, hence 3000. Comparing the
    // whole map also shows that the removed subscription 1 is gone from the record.
    domains.pop_back();
    agent().getPerfMonSubscriptionRepository()->removeSubscription(1);
    EXPECT_EQ((std::map<int32_t, int64_t>{{2, 3000}}), valuesOf(emit()));
}

// Runs of the timer per preparation, by interval setting; the debug flag stops them all.
TEST_F(PerformanceCounterEventTest, IntervalInTimerTicks) {
    // The counts fit a whole-number division of the setting by 10 with at least one run between
    // preparations: 60 prepares on runs 6 and 12, while 15 and 0 both prepare on each run. In the
    // last case 20 would prepare on some of the runs if the flag did not prevent it.
    const struct {
        OptionList options;
        std::vector<int> preparedAfterRun;  // after runs 1 to 12
    } cases[] = {
        {{{"perfcounterinterval", "60"}}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2}},
        {{{"perfcounterinterval", "15"}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{{"perfcounterinterval", "0"}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{{"perfcounterinterval", "20"}, {"debugflags", "debugDisablePerformanceCountersNative=true"}},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front().second);
        provider_.reset();
        agent_.reset();
        // Creates the agent with the options of this case; the calls to agent() below return the
        // same one.
        agent(c.options);
        agent::communication::EventSender sender(&agent(), &agent().configuration());
        // A new provider per case, so the runs are counted from the start. It gets an empty domain
        // function, which is enough because nothing is subscribed.
        CountingProvider counting(&agent(), {});
        std::vector<int> prepared;
        for (int run = 0; run < 12; ++run) {
            // Called directly in place of the timer, so the test does not wait for real intervals.
            counting.run(nullptr, &sender);
            prepared.push_back(counting.prepared);
        }
        EXPECT_EQ(c.preparedAfterRun, prepared);
    }
}

// Counters missing at start-up log nothing on the first run; later failures are logged.
TEST_F(PerformanceCounterEventTest, FirstPreparationLogsNoCounterWarnings) {
    subscribe({{1, "Process", "Missing At Start", "{monitored_process}"}});
    EXPECT_TRUE(emit().empty());
    EXPECT_EQ(0, agent().countLogLines("Missing At Start"));

    // The provider is the same as before, so this is its second preparation and a new failure is
    // now logged. The first one already marked subscription 1 unavailable, which keeps it out of
    // the log.
    subscribe({{2, "Process", "Missing Later", "{monitored_process}"}});
    EXPECT_TRUE(emit().empty());
    EXPECT_EQ(0, agent().countLogLines("Missing At Start")) << "an unavailable subscription is not reported again";
    // Asks for at least one line, so the exact number of messages per failure is left open.
    EXPECT_LE(1, agent().countLogLines("Missing Later"));
}

// Without counters (disabled, or the agent has none) there is nothing to send.
TEST_F(PerformanceCounterEventTest, WithoutCountersNothingIsSent) {
    // This subscription yields a value in the tests above, so an empty record here comes from the
    // missing counters and not from a lack of data.
    subscribe({{1, "Process", "ID Process", "{monitored_process}"}});
    EXPECT_TRUE(
        testsupport::writtenRecord(manager, provider(), PerformanceCounterEventProvider::Arguments(nullptr)).empty());
    // The reverse case: the counters are passed in, but the provider has no agent.
    PerformanceCounterEventProvider orphan(nullptr, {});
    EXPECT_TRUE(testsupport::writtenRecord(manager, orphan,
                                           PerformanceCounterEventProvider::Arguments(agent().getPerformanceCounters()))
                    .empty());
}

}  // namespace
