// Registration of N CICS regions with one data collector, N = 1000 and 10000: each init creates the
// region's address space (which asks the registry for a stale region of the same SNA id), registers
// it with the data collector and finds it again by host and ASID, as the init handling and the
// client manager do. Beside it the floor of the same run: the same address spaces created and kept
// in a plain map, with no registry to ask. The host is the tests' model double (no agent, no
// collector). Reported per N: the time of the N registrations, and the regions the registry refused
// (dropped).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

#include "BenchRuntime.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using zagent::model::AddressSpace;
using zagent::model::OsrAddressSpace;

constexpr const char* HOST = "mvs1";

// The client manager over one data collector.
class Directory : public zagent::model::SubAgentDirectory {
public:
    AddressSpace* findSubAgent(const std::string& snaId, const std::string&, uint16_t, bool) override {
        return collector != nullptr ? collector->findSubAgentBySnaId(snaId) : nullptr;
    }
    OsrAddressSpace* collector = nullptr;
};

// The init messages of n CICS regions, each of its own ASID and SNA id.
std::vector<std::unique_ptr<oc::MutableInit63Message>> inits(int n) {
    namespace conv = zagent::protocol::osr;
    std::vector<std::unique_ptr<oc::MutableInit63Message>> made;
    for (int i = 0; i < n; ++i) {
        auto message = std::make_unique<oc::MutableInit63Message>();
        message->setHeader(oc::Init63Message::WIRE_SIZE, static_cast<uint16_t>(0x100 + i), nullptr);
        message->setVersion("07.02.00");
        message->setSubsystemType(AddressSpace::CICS);
        message->setCcsid(1047);
        message->setSnaId(conv::StringConv::toEbcdic("NET.C" + std::to_string(i)));
        message->setSmfId(conv::StringConv::toEbcdic("SMF1"));
        message->setSubsystem(conv::StringConv::toEbcdic("SYS1"));
        message->setJobname(conv::StringConv::toEbcdic("JOB1"));
        message->setAddressSpaceVersion("V7");
        made.push_back(std::move(message));
    }
    return made;
}

void BM_RegisterWithTheDataCollector(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testsupport::ModelTestHost host;
    host.log.log().setFileLevel(util::Log::WARNING);
    const auto messages = inits(n);
    int64_t refused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto collector = std::make_unique<OsrAddressSpace>(&host, 2);
        collector->setHostName(HOST);
        Directory directory;
        directory.collector = collector.get();
        state.ResumeTiming();
        for (const auto& message : messages) {
            zagent::model::setSpaceOf(*message, collector.get());
            AddressSpace* space = zagent::model::createAddressSpace(host, directory, *message, HOST);
            if (space == nullptr || !collector->registerSubAgent(space)) {
                delete space;
                ++refused;
                continue;
            }
            benchmark::DoNotOptimize(collector->findSubAgentByHostAndAsid(HOST, message->getAsid()));
        }
        state.PauseTiming();
        refused += n - static_cast<int64_t>(collector->getSubAgentCount());
        collector.reset();
        host.calls.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["dropped"] = static_cast<double>(refused);
}
BENCHMARK(BM_RegisterWithTheDataCollector)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same address spaces created and kept, no registry.
void BM_CreateOnly(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testsupport::ModelTestHost host;
    host.log.log().setFileLevel(util::Log::WARNING);
    const auto messages = inits(n);
    OsrAddressSpace collector(&host, 2);
    collector.setHostName(HOST);
    Directory nothing;
    int64_t refused = 0;
    for (auto _ : state) {
        std::map<uint16_t, std::unique_ptr<AddressSpace>> kept;
        for (const auto& message : messages) {
            zagent::model::setSpaceOf(*message, &collector);
            std::unique_ptr<AddressSpace> space(zagent::model::createAddressSpace(host, nothing, *message, HOST));
            if (space == nullptr || !kept.emplace(message->getAsid(), std::move(space)).second) ++refused;
        }
        state.PauseTiming();
        kept.clear();
        host.calls.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["dropped"] = static_cast<double>(refused);
}
BENCHMARK(BM_CreateOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
