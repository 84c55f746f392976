// Cost of the native kit's event pair, and the resident memory the agent adds to an application.
//
// The kit is used as an application uses it: the agent core library is loaded at run time and
// every call goes through the function table from getNXI (the floor alone uses the areas'
// classes directly, linked into this program). The agent reports to the collector stand-in
// (tools/collector) through a relay in this program (AgentCoreRig.h) that passes every channel on
// unchanged, except that, once the event channel's handshake is through, it reads and counts the
// event records itself instead of handing them to the stand-in (which decodes every record and
// could not keep up). So every event is really written, committed, sent and read.
//
//   BM_NativeKit_EnterExit   get_serial_no, enter and exit of a method without captured values,
//                            inside a root path that each thread starts once. "nsPerPair" is one
//                            thread's own CPU time per pair (bench::ThreadClock; the time column
//                            is the wall time over all threads' pairs). "dropped" counts pairs whose entry event found
//                            no buffer (the pool was used up before the send thread woke; the
//                            thread then waits off the clock), "bytesPerPair" what reached the
//                            relay per pair.
//   BM_NativeKit_Floor       the same content without the kit: two tick counts, the CPU-time rule
//                            of the events (a new thread CPU-time reading once the cached one is
//                            older than the agent's reuse interval), and the MethodEntry and
//                            MethodExit records written by their providers through a buffer
//                            manager whose send thread drains (to a connection that swallows the
//                            bytes; the pool paced as in EventPathBench). "nsPerPair" as above.
//   BM_NativeKit_Transaction a whole one-method transaction: get_serial_no starting the root
//                            path, enter and exit (StartRootPath, MethodEntry, MethodExit and
//                            EndPath). "nsPerTransaction" is one thread's own cost.
//   BM_NativeKit_Memcpy      memcpy of the same bytes (a MethodEntry and a MethodExit record)
//                            into a send-buffer-sized area: the limit.
//   BM_NativeKit_TickPair    the two tick-count reads every pair carries (POSIX timer, hardware
//                            time-stamp counter, the agent's time provider): a floor no event
//                            path goes below.
//   BM_NativeKit_ThreadCpuTime  one read of the thread's CPU time (reused by the events for
//                            the agent's CPU-time reuse interval).
//   BM_ResidentMemory        VmRSS of this program run as a small sample application (N
//                            transactions of two nested methods with captured values) without
//                            and with the agent, each in a child process; counters in KiB.
//
// The child mode: NativeKitBench --sample=with|without <transactions> <collector port> prints the
// VmRSS after start and after the transactions (KiB).
//
// The instruction-count mode: NativeKitBench --pairs <count> makes the kit pair of
// BM_NativeKit_EnterExit count times on one thread, inside one root path, and prints the pairs
// and the pairs whose entry found no buffer. scripts/bench kit-instructions runs it under
// callgrind twice, collecting inside the kit's three operations only, and prints the difference
// of the instruction counts over the difference of the pairs: the instructions of one pair,
// without what the first pairs pay once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <qvnxi.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentCoreRig.h"
#include "BenchRuntime.h"
#include "EventRig.h"
#include "support/base/BuildPaths.h"
#include "util/AprPool.h"
#include "util/TimeProvider.h"

extern char** environ;

namespace {

using bench::Kit;
using bench::KitRig;
using bench::Relay;
using bench::StandIn;
using bench::makeScratch;
using bench::removeScratch;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* AGENT_NAME = "nativekitbench";

// A MethodEntry without arguments (header, method id, serial number, tick count and CPU time,
// an empty argument set, tag id and hop count, an empty attachment set) and the MethodExit
// without result (header, serial number, ticks and CPU time, no result, hop count, attachments).
constexpr uint32_t PAIR_BYTES = bench::ENTRY_BYTES + bench::EXIT_BYTES;
constexpr int64_t MARK_EVERY = bench::MARK_EVERY;
// A one-method transaction's records: StartRootPath (header, sensor byte, tag id, thread id, two
// empty texts, tick count, no cross link, no custom tag), the pair, EndPath.
constexpr uint32_t TRANSACTION_BYTES = (4 + 1 + 4 + 4 + 6 + 6 + 8 + 4 + 1) + PAIR_BYTES + (4 + 12);
constexpr uint32_t SEND_BUFFER_SIZE = 524288;

int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
}

void BM_NativeKit_EnterExit(benchmark::State& state) { bench::kitEnterExit(state, bench::kitRig(AGENT_NAME)); }

// The floor: what every pair carries whatever the kit does around it (see the top of the file).
struct FloorRig {
    FloorRig() : pool(static_cast<apr_pool_t*>(nullptr), "NativeKitFloor"), time(nullptr, pool.getPool()), events(&connection) {
        // As the kit's agent: the default timer choice, the OS thread times, and the reuse
        // interval of a CPU-time reading (the cost of one reading plus 5 microseconds).
        time.select(63, -1);
        time.setThreadTimeMode(5);
        const int64_t start = time.getTicks();
        for (int i = 0; i < 10; ++i) time.getThreadCpuTime();
        const int64_t elapsed = time.getTicks() - start;
        reuseInterval = (elapsed > 0 ? elapsed / 10 : 0) + static_cast<int64_t>(time.getFrequency()) * 5 / 1000000;
    }

    util::AprPool pool;
    util::TimeProvider time;
    int64_t reuseInterval = 0;
    bench::NullConnection connection;
    bench::ManagerRig events;
};

FloorRig* floorRig = nullptr;

void BM_NativeKit_Floor(benchmark::State& state) {
    if (state.thread_index() == 0) floorRig = new FloorRig();
    FloorRig* rig = nullptr;
    bench::MethodEvents events;
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t lastReading = 0;
    int64_t cachedCpu = 0;
    // The thread's CPU time for an event at ticks, by the events' rule.
    auto cpuTime = [&](int64_t ticks) {
        if (lastReading != 0 && ticks - lastReading < rig->reuseInterval) return cachedCpu;
        cachedCpu = rig->time.getThreadCpuTime();
        lastReading = ticks;
        return cachedCpu;
    };
    int64_t pairs = 0;
    int64_t marked = 0;
    int64_t waits = 0;
    int64_t exhausted = 0;
    bench::ThreadClock clock;
    for (auto _ : state) {
        if (rig == nullptr) rig = floorRig;
        if (pairs % bench::BURST == 0) {
            if (pairs == 0) clock.start();
            if (pairs % MARK_EVERY == 0) {
                clock.mark();
                marked = pairs;
            }
            if (bench::poolIsLow(rig->events.freeChunks(), state.threads(), 2)) {
                state.PauseTiming();
                clock.pause();
                ++waits;
                const bool room = rig->events.waitForRoom();
                clock.resume();
                state.ResumeTiming();
                if (!room) {
                    state.SkipWithError("the send thread does not drain");
                    break;
                }
            }
        }
        ++pairs;
        technology::shared::FixedSizeBufferManager* manager = rig->events.manager.get();
        const int64_t entryTicks = rig->time.getTicks();
        const int64_t entryCpu = cpuTime(entryTicks);
        agent::communication::EventBuffer* entry = manager->acquire(1);
        if (entry == nullptr) {
            ++exhausted;
            continue;
        }
        events.writeEntry(entry, sequence);
        manager->commit(entry);
        const int64_t exitTicks = rig->time.getTicks();
        const int64_t exitCpu = cpuTime(exitTicks);
        agent::communication::EventBuffer* exit = manager->acquire(2);
        if (exit == nullptr) {
            ++exhausted;
            continue;
        }
        events.writeExit(exit, sequence++);
        manager->commit(exit);
        benchmark::DoNotOptimize(entryCpu + exitCpu);
    }
    state.counters["nsPerPair"] = benchmark::Counter(clock.nanosPer(marked), benchmark::Counter::kAvgThreads);
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.counters["exhausted"] = benchmark::Counter(static_cast<double>(exhausted));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * PAIR_BYTES);
    if (state.thread_index() == 0) {
        delete floorRig;
        floorRig = nullptr;
    }
}

void BM_NativeKit_Transaction(benchmark::State& state) {
    KitRig* rig = bench::kitRig(AGENT_NAME);
    if (rig == nullptr) {
        state.SkipWithError("the kit agent did not start");
        return;
    }
    NxiFunctionTable60300* nxi = rig->table();
    NxiAgentHandle agent = nxi->agent;
    const int32_t method = rig->root();
    if (state.thread_index() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t dropped = 0;
    int64_t waits = 0;
    // A root path that cannot start (saturation, or no buffer) gives -2, which exit ends.
    const double nsPerTransaction = bench::runPacedLoop(
        state, dropped,
        [&] {
            const int32_t serial = nxi->get_serial_no(agent, method, 1);
            const bool sent = serial >= 0 && nxi->enter(agent, method, serial) >= 0;
            nxi->exit(agent, method, serial);
            return sent;
        },
        bench::paceByRelay(*rig, TRANSACTION_BYTES, 4, waits));
    state.counters["nsPerTransaction"] = benchmark::Counter(nsPerTransaction, benchmark::Counter::kAvgThreads);
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void BM_NativeKit_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> target(SEND_BUFFER_SIZE);
    uint8_t pair[PAIR_BYTES];
    for (uint32_t i = 0; i < PAIR_BYTES; ++i) pair[i] = static_cast<uint8_t>(i * 7 + state.thread_index());
    uint32_t used = 0;
    for (auto _ : state) {
        if (SEND_BUFFER_SIZE - used < PAIR_BYTES) used = 0;
        std::memcpy(target.data() + used, pair, PAIR_BYTES);
        benchmark::DoNotOptimize(target.data() + used);
        benchmark::ClobberMemory();
        used += PAIR_BYTES;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * PAIR_BYTES);
}

// What every pair must contain whatever the event path: its two tick counts, with the POSIX
// timer (0) or, where the processor has one, the hardware time-stamp counter (1); and (2) the two
// as the agent's time provider gives them with the POSIX timer selected (through the calibrated
// counter where the processor's is invariant).
void BM_NativeKit_TickPair(benchmark::State& state) {
    if (state.range(0) == 2) {
        static util::TimeProvider provider(nullptr, nullptr);
        static const bool selected = [] {
            const bool chosen = provider.select(util::TimeProvider::TIMER_POSIX, -1);
            // The timer reads clock_gettime until its counter's window closes (where the processor's
            // is invariant): the figure is the one the agent runs with after its first 300 ms.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!provider.isPosixThroughCounter() && std::chrono::steady_clock::now() < until) {
                provider.getTicks();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return chosen;
        }();
        benchmark::DoNotOptimize(selected);
        for (auto _ : state) {
            benchmark::DoNotOptimize(provider.getTicks());
            benchmark::DoNotOptimize(provider.getTicks());
        }
        state.SetLabel(provider.isPosixThroughCounter() ? "agent's POSIX timer, through the counter"
                                                        : "agent's POSIX timer, clock_gettime");
        return;
    }
    const bool hardware = state.range(0) == 1;
#if !defined(__x86_64__) && !defined(__i386__)
    if (hardware) {
        state.SkipWithError("no time-stamp counter");
        return;
    }
#endif
    for (auto _ : state) {
        if (hardware) {
#if defined(__x86_64__) || defined(__i386__)
            benchmark::DoNotOptimize(__builtin_ia32_rdtsc());
            benchmark::DoNotOptimize(__builtin_ia32_rdtsc());
#endif
        } else {
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            benchmark::DoNotOptimize(t);
            clock_gettime(CLOCK_MONOTONIC, &t);
            benchmark::DoNotOptimize(t);
        }
    }
    state.SetLabel(hardware ? "hardware timer" : "POSIX timer");
}

// One read of the thread's CPU time, which the events reuse for the agent's reuse interval
// (the cost of such a read plus 5 microseconds).
void BM_NativeKit_ThreadCpuTime(benchmark::State& state) {
    for (auto _ : state) {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        benchmark::DoNotOptimize(t);
    }
}

BENCHMARK(BM_NativeKit_EnterExit)->Threads(1)->Threads(4)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_NativeKit_Floor)->Threads(1)->Threads(4)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_NativeKit_Transaction)->Threads(1)->Threads(4)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_NativeKit_Memcpy)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_NativeKit_TickPair)->Arg(0)->Arg(1)->Arg(2)->Apply(bench::repeated);
BENCHMARK(BM_NativeKit_ThreadCpuTime)->Apply(bench::repeated);

// ---- resident memory -------------------------------------------------------------------------

constexpr int SAMPLE_TRANSACTIONS = 100000;

// The sample's work: a transaction of two nested methods with an argument and a result each,
// reported through nxi when it is not null.
int32_t runTransaction(NxiFunctionTable60300* nxi, int32_t outer, int32_t inner, int32_t order) {
    const int32_t price = 100 + (order * 37) % 900;
    if (nxi == nullptr) return price;
    NxiValue v;
    std::memset(&v, 0, sizeof v);
    v.type = NXI_CAPTURE_INT32;
    const int32_t serial = nxi->get_serial_no(nxi->agent, outer, 1);
    v.value.int32_value = order;
    nxi->capture(nxi->agent, serial, &v);
    nxi->enter(nxi->agent, outer, serial);
    const int32_t call = nxi->get_serial_no(nxi->agent, inner, 0);
    nxi->capture(nxi->agent, call, &v);
    nxi->enter(nxi->agent, inner, call);
    v.value.int32_value = price;
    nxi->capture(nxi->agent, call, &v);
    nxi->exit(nxi->agent, inner, call);
    nxi->capture(nxi->agent, serial, &v);
    nxi->exit(nxi->agent, outer, serial);
    return price;
}

// The child: prints "<rss after start> <rss after the transactions> <checksum>" in KiB. With the
// agent, it reports to the collector at 127.0.0.1:port (the parent's relay).
int runSample(bool withAgent, int transactions, int port) {
    std::string scratch;
    Kit kit;
    NxiFunctionTable60300* nxi = nullptr;
    int32_t outer = -1;
    int32_t inner = -1;
    if (withAgent) {
        scratch = makeScratch();
        if (!kit.load()) return 3;
        const std::string collector = "collector=127.0.0.1:" + std::to_string(port);
        const std::string storage = "storage=" + scratch;
        const char* options[] = {collector.c_str(), "name=nativekitsample", storage.c_str(), "wait=10",
                                 "loglevelcon=off"};
        nxi = reinterpret_cast<NxiFunctionTable60300*>(kit.get(NXI_VERSION_60300, 5, options));
        if (nxi == nullptr) return 4;
        outer = nxi->get_method_id(nxi->agent, "checkout", "sample.c", 150, "Shop", 0);
        inner = nxi->get_method_id(nxi->agent, "askPrice", "sample.c", 151, "Shop", 0);
    }
    const int64_t atStart = residentKiB();
    int64_t sum = 0;
    for (int i = 1; i <= transactions; ++i) {
        sum += runTransaction(nxi, outer, inner, i);
        // An application does other things between transactions; this lets the send thread run.
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t atEnd = residentKiB();
    std::printf("%lld %lld %lld\n", static_cast<long long>(atStart), static_cast<long long>(atEnd),
                static_cast<long long>(sum));
    std::fflush(stdout);
    if (nxi != nullptr) kit.release(reinterpret_cast<NxiFunctionTable*>(nxi));
    if (!scratch.empty()) removeScratch(scratch);
    return 0;
}

// Runs this program in its sample mode; false when it failed.
bool sampleResident(bool withAgent, int transactions, int port, int64_t& atStart, int64_t& atEnd) {
    const std::string command = "'/proc/" + std::to_string(::getpid()) + "/exe' --sample=" +
                                (withAgent ? "with " : "without ") + std::to_string(transactions) + " " +
                                std::to_string(port);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    long long start = -1, end = -1, sum = 0;
    const int fields = std::fscanf(pipe, "%lld %lld %lld", &start, &end, &sum);
    const int status = ::pclose(pipe);
    atStart = start;
    atEnd = end;
    return fields == 3 && status == 0;
}

void BM_ResidentMemory(benchmark::State& state) {
    int64_t without[2] = {0, 0};
    int64_t with[2] = {0, 0};
    try {
        const std::string scratch = makeScratch();
        {
            StandIn standIn(scratch);
            Relay relay(standIn.port());
            for (auto _ : state) {
                if (!sampleResident(false, SAMPLE_TRANSACTIONS, relay.port(), without[0], without[1]) ||
                    !sampleResident(true, SAMPLE_TRANSACTIONS, relay.port(), with[0], with[1])) {
                    state.SkipWithError("the sample did not run");
                    break;
                }
            }
        }
        removeScratch(scratch);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["withoutKiB"] = benchmark::Counter(static_cast<double>(without[1]));
    state.counters["withKiB"] = benchmark::Counter(static_cast<double>(with[1]));
    state.counters["addedAtStartKiB"] = benchmark::Counter(static_cast<double>(with[0] - without[0]));
    state.counters["addedKiB"] = benchmark::Counter(static_cast<double>(with[1] - without[1]));
}

BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The instruction-count mode (see the top of the file).
int runPairs(int64_t count) {
    KitRig* rig = bench::kitRig(AGENT_NAME);
    if (rig == nullptr) return 3;
    NxiFunctionTable60300* nxi = rig->table();
    NxiAgentHandle agent = nxi->agent;
    const int32_t method = rig->method();
    const int32_t rootSerial = nxi->get_serial_no(agent, rig->root(), 1);
    if (rootSerial < 0 || nxi->enter(agent, rig->root(), rootSerial) < 0) return 4;
    int64_t dropped = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int32_t serial = nxi->get_serial_no(agent, method, 0);
        if (nxi->enter(agent, method, serial) < 0) ++dropped;
        nxi->exit(agent, method, serial);
    }
    nxi->exit(agent, rig->root(), rootSerial);
    std::printf("%lld %lld\n", static_cast<long long>(count), static_cast<long long>(dropped));
    std::fflush(stdout);
    delete bench::theKitRig;
    bench::theKitRig = nullptr;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--pairs") == 0) {
        try {
            return runPairs(std::atoll(argv[2]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pairs: %s\n", e.what());
            return 2;
        }
    }
    if (argc == 4 && (std::strcmp(argv[1], "--sample=with") == 0 || std::strcmp(argv[1], "--sample=without") == 0)) {
        try {
            return runSample(std::strcmp(argv[1], "--sample=with") == 0, std::atoi(argv[2]), std::atoi(argv[3]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sample: %s\n", e.what());
            return 2;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete bench::theKitRig;
    return 0;
}
