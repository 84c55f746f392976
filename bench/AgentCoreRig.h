// What the benchmarks that load the agent core library share: the collector stand-in as a child
// process, a relay that counts the event records instead of handing them to the stand-in, the
// native kit's agent on them, and the loop that measures one thread's cost per operation while
// every event is written, committed, sent and read.
#pragma once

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EventRig.h"
#include "support/base/BuildPaths.h"

extern char** environ;

namespace bench {

constexpr int EVENT_CHANNEL = 102;
// The stand-in's answers on the event channel: part 1, character set, part 2, final.
constexpr uint64_t EVENT_HANDSHAKE_REPLY_BYTES = 4 + 2 + 4 + 4;

inline bool writeAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// The agent's side of a connection as far as needed to learn its channel kind: part 1 (five
// int32, the first 1), the character-set name and part 2 (names, pid, OS, architecture,
// bitness, technology, reason, kind). -1 while incomplete, 0 for a connection that is no
// handshake channel.
class HandshakeReader {
public:
    void add(const char* bytes, size_t n) {
        if (kind_ < 0) seen_.append(bytes, n);
        if (kind_ < 0) parse();
    }
    int kind() const { return kind_; }

private:
    bool need(size_t n) const { return at_ + n <= seen_.size(); }
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, seen_.data() + at, 4);
        return ntohl(v);
    }
    // A tagged string: 16-bit tag, 32-bit length (-1 null) and the bytes.
    bool skipString() {
        if (!need(6)) return false;
        const int32_t length = static_cast<int32_t>(u32(at_ + 2));
        const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
        if (!need(6 + bytes)) return false;
        at_ += 6 + bytes;
        return true;
    }
    void parse() {
        at_ = 0;
        if (!need(4)) return;
        if (u32(0) != 1) {
            kind_ = 0;
            return;
        }
        at_ = 20;
        if (!skipString()) return;                                   // character set
        if (!skipString() || !skipString()) return;                  // agent and host name
        if (!need(4)) return;
        at_ += 4;                                                    // pid
        if (!skipString() || !skipString()) return;                  // OS, architecture
        if (!need(4 + 1 + 4 + 4)) return;                            // bitness, technology, reason
        kind_ = static_cast<int>(u32(at_ + 9));
    }

    std::string seen_;
    size_t at_ = 0;
    int kind_ = -1;
};

// Listens on a loopback port and relays each agent connection to the stand-in, every channel
// unchanged, except that, once the event channel's handshake is through, it reads and counts the
// event records itself instead of handing them to the stand-in (which decodes every record and
// could not keep up). Every thread ends when its sockets close; stop() closes them.
class Relay {
public:
    explicit Relay(uint16_t standInPort) : standInPort_(standInPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() { stop(); }

    uint16_t port() const { return port_; }
    uint64_t eventBytes() const { return eventBytes_.load(); }

    void stop() {
        if (stopped_.exchange(true)) return;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::thread& t : relays_) t.join();
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (stopped_.load()) return;
            if (ready <= 0) continue;
            const int agent = ::accept(listener_, nullptr, nullptr);
            if (agent < 0) continue;
            std::lock_guard<std::mutex> guard(mutex_);
            relays_.emplace_back([this, agent] { relay(agent); });
        }
    }

    void relay(int agent) {
        const int standIn = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(standInPort_);
        if (standIn < 0 || ::connect(standIn, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(agent);
            if (standIn >= 0) ::close(standIn);
            return;
        }
        HandshakeReader handshake;
        uint64_t replied = 0;
        bool counting = false;  // the event channel after its handshake: records stay here
        std::vector<char> buffer(256 * 1024);
        while (!stopped_.load()) {
            pollfd p[2] = {{agent, POLLIN, 0}, {standIn, POLLIN, 0}};
            if (::poll(p, 2, 100) < 0 && errno != EINTR) break;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(agent, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                if (counting) {
                    eventBytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                } else {
                    handshake.add(buffer.data(), static_cast<size_t>(n));
                    if (!writeAll(standIn, buffer.data(), static_cast<size_t>(n))) break;
                }
            }
            if (p[1].revents != 0) {
                const ssize_t n = ::recv(standIn, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                if (!writeAll(agent, buffer.data(), static_cast<size_t>(n))) break;
                replied += static_cast<uint64_t>(n);
                // The agent sends its first record only after the final answer it is given here.
                if (handshake.kind() == EVENT_CHANNEL && replied >= EVENT_HANDSHAKE_REPLY_BYTES) counting = true;
            }
        }
        ::close(agent);
        ::close(standIn);
    }

    uint16_t standInPort_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> eventBytes_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

// The collector stand-in as a child process on a free port; stopped with SIGTERM.
class StandIn {
public:
    explicit StandIn(const std::string& directory) {
        const std::string portFile = directory + "/standin.port";
        const std::string script = std::string(QV_SOURCE_DIR) + "/tools/collector/collector.py";
        const std::string output = directory + "/standin.out";
        std::vector<std::string> args = {"python3", script, "--port", "0", "--port-file", portFile,
                                         "--max-seconds", "3600"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int status = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) throw std::runtime_error("cannot start the collector stand-in");
        const auto limit = SteadyClock::now() + std::chrono::seconds(15);
        while (SteadyClock::now() < limit) {
            std::ifstream in(portFile);
            int port = 0;
            if (in >> port && port > 0) {
                port_ = static_cast<uint16_t>(port);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        throw std::runtime_error("the collector stand-in did not come up");
    }
    ~StandIn() { stop(); }
    uint16_t port() const { return port_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto limit = SteadyClock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (SteadyClock::now() > limit) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The kit's exports, from the agent core library loaded at run time.
struct Kit {
    decltype(&getNXI) get = nullptr;
    decltype(&releaseNXI) release = nullptr;
    void* library = nullptr;

    bool load() {
        library = ::dlopen(QV_AGENT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        get = reinterpret_cast<decltype(&getNXI)>(::dlsym(library, "getNXI"));
        release = reinterpret_cast<decltype(&releaseNXI)>(::dlsym(library, "releaseNXI"));
        return get != nullptr && release != nullptr;
    }
};

inline std::string makeScratch() {
    char name[] = "/tmp/qvkitbench.XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    return name;
}

inline void removeScratch(const std::string& directory) {
    const std::string command = "rm -rf '" + directory + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", directory.c_str());
}

// The kit's agent of a benchmark program, for all its runs: the stand-in, the relay and a 6.3
// table, the agent named name. Other agents of the program may report through the same relay.
class KitRig {
public:
    explicit KitRig(const std::string& name) : scratch_(makeScratch()) {
        if (!kit_.load()) throw std::runtime_error(std::string("cannot load the agent core: ") + ::dlerror());
        standIn_.reset(new StandIn(scratch_));
        relay_.reset(new Relay(standIn_->port()));
        const std::string collector = "collector=127.0.0.1:" + std::to_string(relay_->port());
        const std::string agentName = "name=" + name;
        const std::string storage = "storage=" + scratch_;
        const char* options[] = {collector.c_str(), agentName.c_str(), storage.c_str(), "wait=10",
                                 "loglevelcon=off", "loglevelfile=warning"};
        table_ = reinterpret_cast<NxiFunctionTable60300*>(kit_.get(NXI_VERSION_60300, 6, options));
        if (table_ == nullptr) throw std::runtime_error("getNXI answered null");
        root_ = table_->get_method_id(table_->agent, "benchRoot", "AgentCoreRig.h", 1, "Bench", 0);
        method_ = table_->get_method_id(table_->agent, "benchMethod", "AgentCoreRig.h", 2, "Bench", 0);
    }
    ~KitRig() {
        if (table_ != nullptr) kit_.release(reinterpret_cast<NxiFunctionTable*>(table_));
        relay_.reset();
        standIn_.reset();
        removeScratch(scratch_);
    }

    NxiFunctionTable60300* table() const { return table_; }
    int32_t root() const { return root_; }
    int32_t method() const { return method_; }
    uint64_t eventBytes() const { return relay_->eventBytes(); }
    uint16_t relayPort() const { return relay_->port(); }
    // The pair bytes the benchmark's threads made, and of those what has not reached the relay
    // yet: an upper bound of the records the agent's pool still holds (the send buffer's and the
    // sockets' bytes are counted too, though their chunks are free again).
    void noteMade(uint64_t bytes) const { made_.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t backlogBytes() const {
        const uint64_t made = made_.load(std::memory_order_relaxed);
        const uint64_t arrived = relay_->eventBytes();
        return made > arrived ? made - arrived : 0;
    }

private:
    std::string scratch_;
    Kit kit_;
    std::unique_ptr<StandIn> standIn_;
    std::unique_ptr<Relay> relay_;
    NxiFunctionTable60300* table_ = nullptr;
    int32_t root_ = -1;
    int32_t method_ = -1;
    mutable std::atomic<uint64_t> made_{0};
};

// Made by the first benchmark that needs it; released by the program's main before it ends.
inline KitRig* theKitRig = nullptr;
inline std::once_flag kitRigOnce;

inline KitRig* kitRig(const char* name) {
    std::call_once(kitRigOnce, [name] {
        try {
            theKitRig = new KitRig(name);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name, e.what());
        }
    });
    return theKitRig;
}

// Runs operation once per iteration and answers the thread's own cost per operation. An
// operation that answers false found no buffer: the pool is used up, and the send thread sleeps
// between passes while its ring is empty, finding the new records only when it wakes. The thread
// then gives it time to drain, off the clock, so that the figure is the cost of operations whose
// events are written and sent; dropped counts those.
// pace(offClock), called every BURST operations on the clock, may wait through offClock(wait),
// which runs wait off the clock; it answers false when such a wait ran out.
struct NoPace {
    template <typename OffClock>
    bool operator()(OffClock&&) const {
        return true;
    }
};

template <typename Operation, typename Pace = NoPace>
double runPacedLoop(benchmark::State& state, int64_t& dropped, Operation operation, Pace pace = Pace()) {
    int64_t done = 0;
    int64_t marked = 0;
    ThreadClock clock;
    auto offClock = [&state, &clock](auto wait) {
        state.PauseTiming();
        clock.pause();
        const bool waited = wait();
        clock.resume();
        state.ResumeTiming();
        return waited;
    };
    for (auto _ : state) {
        if (done % MARK_EVERY == 0) {
            if (done == 0) clock.start();
            clock.mark();
            marked = done;
        }
        if (done % BURST == 0 && done > 0 && !pace(offClock)) {
            state.SkipWithError("the send thread does not drain");
            break;
        }
        ++done;
        if (!operation()) {
            ++dropped;
            state.PauseTiming();
            clock.pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            clock.resume();
            state.ResumeTiming();
        }
    }
    return clock.nanosPer(marked);
}

// The pace of runPacedLoop for operations of bytes in records one-chunk records each, as the
// floor's producers wait for room in its pool: past half of the agent's pool in records not yet
// at the relay, a thread waits off the clock until a quarter is left, so that the operations
// measured are operations whose events found buffers. waits counts the waits.
inline auto paceByRelay(const KitRig& rig, uint64_t bytes, uint64_t records, int64_t& waits) {
    const uint64_t recordBytes = bytes / records;
    const uint64_t high = CHUNK_COUNT / 2 * recordBytes;
    const uint64_t low = CHUNK_COUNT / 4 * recordBytes;
    return [&rig, bytes, high, low, &waits](auto offClock) {
        rig.noteMade(BURST * bytes);
        if (rig.backlogBytes() < high) return true;
        ++waits;
        return offClock([&rig, low] { return waitUntil([&rig, low] { return rig.backlogBytes() < low; }); });
    };
}

// One thread's pair loop inside its root path (started before, ended by endRoot), with the
// counters of a pair benchmark: "nsPerPair", "dropped" and, from the relay's count once the send
// thread has caught up, "bytesPerPair" (the root path's own events are a few bytes more per
// thread and run).
template <typename Pair, typename EndRoot>
void measurePairs(benchmark::State& state, const KitRig& rig, Pair pair, EndRoot endRoot) {
    uint64_t before = 0;
    if (state.thread_index() == 0) {
        // Let the previous run's records reach the relay first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = rig.eventBytes();
    }
    int64_t dropped = 0;
    int64_t waits = 0;
    const double nsPerPair = runPacedLoop(state, dropped, pair, paceByRelay(rig, ENTRY_BYTES + EXIT_BYTES, 2, waits));
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.counters["nsPerPair"] = benchmark::Counter(nsPerPair, benchmark::Counter::kAvgThreads);
    endRoot();
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (ENTRY_BYTES + EXIT_BYTES));
    if (state.thread_index() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double pairs = static_cast<double>(state.iterations()) * state.threads();
        state.counters["bytesPerPair"] =
            benchmark::Counter(static_cast<double>(rig.eventBytes() - before) / (pairs > 0 ? pairs : 1));
    }
}

// The kit's pair: get_serial_no, enter and exit of a method without captured values, inside a
// root path that each thread starts once.
inline void kitEnterExit(benchmark::State& state, KitRig* rig) {
    if (rig == nullptr) {
        state.SkipWithError("the kit agent did not start");
        return;
    }
    NxiFunctionTable60300* nxi = rig->table();
    NxiAgentHandle agent = nxi->agent;
    const int32_t method = rig->method();
    const int32_t rootSerial = nxi->get_serial_no(agent, rig->root(), 1);
    if (rootSerial < 0 || nxi->enter(agent, rig->root(), rootSerial) < 0) {
        state.SkipWithError("the root path did not start");
        return;
    }
    measurePairs(
        state, *rig,
        [&] {
            const int32_t serial = nxi->get_serial_no(agent, method, 0);
            const bool sent = nxi->enter(agent, method, serial) >= 0;
            nxi->exit(agent, method, serial);
            return sent;
        },
        [&] { nxi->exit(agent, rig->root(), rootSerial); });
}

}  // namespace bench
