/*
 * Creates the agent, registers its callbacks with the broker and starts the agent on demand.
 * initializeUserExits binds the broker functions, constructs the agent, reads the broker's
 * identity, opens the log and then registers, passing the agent as the context that the callbacks
 * cast back. Each callback runs inside an entry guard and forwards to MBCallbacks. The connection
 * to the collector waits for lazyInit. A flow thread's finished chainlet is parked in a
 * thread-local slot and handed out again by createChainlet, marked with the agent's number so that
 * a later agent does not take it.
 */
#include "technology/wsmb/MBAgent.h"

#include <apr_file_info.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "agent/Chainlet.h"
#include "platform/Thread.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBException.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::wsmb {

namespace {

namespace broker = platform::host::broker;

constexpr const char* SOURCE = "src\\technology\\wsmb\\MBAgent";
constexpr const char16_t* MESSAGE_SOURCE = u"qvwsmbagent";
constexpr int32_t TEXT_CHARACTERS = 256;
// Registry files larger than this are not read: they are a path or a short list.
constexpr apr_off_t MAX_REGISTRY_FILE = 1024 * 1024;
// Multi-instance redirections followed at most.
constexpr int32_t MAX_REDIRECTS = 16;
// Thread CPU time readings timed to find how long one reading may stand for later ones.
constexpr int32_t CPU_TIME_SAMPLES = 10;
constexpr const char* LOADED_TWICE =
    "The user exit \"qvwsmbagent\" was loaded more than once, please check your user exit path. Additional agent "
    "instance was not registered.";

// Stays set when start-up fails after the constructor, so a second initializeUserExits does not
// make another agent; terminateUserExits deletes it.
MBAgent* agentPointer = nullptr;

// An unset variable and an empty one both come back as "", so the constructor moves on to its
// second variable in either case.
std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// True when path names a regular file of at most MAX_REGISTRY_FILE bytes that could be read;
// its bytes in content.
bool readRegistryFile(const util::String& path, util::String& content) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "MBAgent_registry");
    apr_off_t size = 0;
    // The size is compared before the read, so the bytes of an oversized file are not loaded;
    // exactly 1048576 bytes is still accepted.
    if (util::examineFile(path, pool.getPool(), &size) != APR_REG || size > MAX_REGISTRY_FILE) return false;
    try {
        content = util::readFileToString(path);
        return true;
    } catch (const std::exception&) {
        // A file that disappears or turns unreadable after the examination ends here, and the
        // caller sees the same false as for an absent one.
        return false;
    }
}

// A broker log entry of qvwsmbagent with message number 0 and at most one insert.
void brokerLog(int32_t type, const char* function, int32_t line, const char* traceText, const char* insert) {
    const BrokerFunctions& functions = brokerFunctions();
    // cciLog may itself be among the functions not found. The entry is then dropped here, and
    // initializeUserExits writes to stderr instead.
    if (functions.cciLog == nullptr) return;
    int32_t rc = 0;
    if (insert != nullptr) {
        // The variable arguments end with a null pointer, cast because a bare 0 would be passed as
        // an int, which can be narrower than a pointer. rc is not examined, so a failed log call
        // does not become a failure of the caller.
        functions.cciLog(&rc, type, SOURCE, line, function, MESSAGE_SOURCE, 0, traceText, insert,
                         static_cast<const char*>(nullptr));
    } else {
        functions.cciLog(&rc, type, SOURCE, line, function, MESSAGE_SOURCE, 0, traceText,
                         static_cast<const char*>(nullptr));
    }
}

// The guard asks for the log through this function, separately from the body's own null check, so
// a null context has to be handled here too.
util::Log* logOfContext(void* context) {
    return context != nullptr ? static_cast<MBAgent*>(context)->getLog() : nullptr;
}

// The unnamed pointer belongs to the broker's signature and is not passed on.
void onInputMessage(void* context, broker::Message* message, broker::Message* localEnvironment,
                    broker::Message* exceptionList, broker::Message* environment, void*, broker::Node* node) {
    util::guardEntry(
        {"qvInputMessageCallback", SOURCE, __LINE__}, [context] { return logOfContext(context); },
        [&] {
            if (context == nullptr) return;
            static_cast<MBAgent*>(context)->callbacks().inputMessageCallback(message, localEnvironment, exceptionList,
                                                                             environment, node);
        });
}

void onTransactionEvent(void* context, int32_t eventType, broker::Message* environment, broker::Node* node) {
    util::guardEntry(
        {"qvTransactionEventCallback", SOURCE, __LINE__}, [context] { return logOfContext(context); },
        [&] {
            if (context == nullptr) return;
            static_cast<MBAgent*>(context)->callbacks().transactionEventCallback(eventType, environment, node);
        });
}

// Propagation and completion get a connection instead of a node; MBCallbacks asks the broker for
// the node at its target end.
void onPropagatedMessage(void* context, broker::Message* message, broker::Message* localEnvironment,
                         broker::Message* exceptionList, broker::Message* environment, broker::Connection* connection) {
    util::guardEntry(
        {"qvPropagatedMessageCallback", SOURCE, __LINE__}, [context] { return logOfContext(context); },
        [&] {
            if (context == nullptr) return;
            static_cast<MBAgent*>(context)->callbacks().propagatedMessageCallback(
                message, localEnvironment, exceptionList, environment, connection);
        });
}

// completionStatus 0 becomes a normal exit in MBCallbacks, any other value an exit with an
// exception.
void onNodeCompletion(void* context, broker::Message* message, broker::Message* localEnvironment,
                      broker::Message* exceptionList, broker::Message* environment, broker::Connection* connection,
                      int32_t completionStatus) {
    util::guardEntry(
        {"qvNodeCompletionCallback", SOURCE, __LINE__}, [context] { return logOfContext(context); },
        [&] {
            if (context == nullptr) return;
            static_cast<MBAgent*>(context)->callbacks().nodeCompletionCallback(
                message, localEnvironment, exceptionList, environment, connection, completionStatus);
        });
}

void onOutputMessage(void* context, broker::Message* message, broker::Message* localEnvironment,
                     broker::Message* exceptionList, broker::Message* environment, broker::Node* node) {
    util::guardEntry(
        {"qvOutputMessageCallback", SOURCE, __LINE__}, [context] { return logOfContext(context); },
        [&] {
            if (context == nullptr) return;
            static_cast<MBAgent*>(context)->callbacks().outputMessageCallback(message, localEnvironment, exceptionList,
                                                                              environment, node);
        });
}

// The agents made so far: an agent's number tells a spare chainlet's agent from a later one at
// the same address.
std::atomic<uint64_t> agentsMade{0};

// A flow thread's chainlet between its messages and the number of the agent it belongs to;
// deleted when the thread ends.
struct SpareChainlet {
    // 0 matches no agent: the constructor increments agentsMade before using it, so the first
    // agent is number 1.
    uint64_t agent = 0;
    std::unique_ptr<MBChainlet> chainlet;
};
// Each thread sees only its own slot, so parking and taking a chainlet need no lock.
thread_local SpareChainlet spareChainlet;

}  // namespace

MBAgent::MBAgent()
    : agent::Agent("WebSphere Message Broker", TECHNOLOGY_NATIVE, "wsmb", nullptr), number_(++agentsMade) {
    std::string path = fromEnvironment("MQSI_WORKPATH");
    if (path.empty()) path = fromEnvironment("MQSI_REGISTRY");
    workPath_ = util::String(path.c_str());
    lazyInitMutex_ = std::make_unique<util::Mutex>(getPool(), "LazyInitMutex");
    // Until the log opens its lines wait in its buffer: the broker's console is not the place
    // for them, and the configuration that says where they go is not read yet.
    if (log_ != nullptr) log_->setConsoleLevel(util::Log::NONE);
}

// Only the slot of the thread that runs the destructor can be reached. The number is compared
// first because the slot may hold a chainlet of another agent, which has to be left alone.
MBAgent::~MBAgent() {
    if (spareChainlet.agent == number_) spareChainlet.chainlet.reset();
}

agent::Chainlet* MBAgent::createChainlet(const agent::ChainletId* key, int32_t) {
    // A request with a key always gets a new chainlet. Moving the spare out empties the slot, so
    // one chainlet cannot be handed out twice, and release() passes ownership to the caller as for
    // a new one.
    if (key == nullptr && spareChainlet.agent == number_ && spareChainlet.chainlet != nullptr) {
        std::unique_ptr<MBChainlet> chainlet = std::move(spareChainlet.chainlet);
        chainlet->takeSettings();
        return chainlet.release();
    }
    return new MBChainlet(this, key);
}

// The counterpart of createChainlet: what is parked here is what that method returns for the
// thread's next message.
void MBAgent::recycleThreadChainlet() {
    agent::Chainlet* chainlet = getThreadChainlet();
    if (chainlet == nullptr) return;
    // The thread's slot is emptied first, so that nobody finds the chainlet there while it is
    // being reset and parked.
    apr_threadkey_private_set(nullptr, threadChainletKey_);
    // From here the pointer owns the chainlet, so it is deleted and not leaked should recycle
    // throw. The cast holds because createChainlet makes nothing but MBChainlet objects.
    std::unique_ptr<MBChainlet> kept(static_cast<MBChainlet*>(chainlet));
    kept->recycle();
    // The assignment deletes a chainlet still parked from before, whichever agent it belonged to.
    spareChainlet.chainlet = std::move(kept);
    spareChainlet.agent = number_;
}

agent::Configuration* MBAgent::createConfiguration() { return new MBConfiguration(log_); }

agent::communication::EventSender* MBAgent::createEventSender() {
    agent::communication::EventSender* sender = agent::Agent::createEventSender();
    // Without a sender the count stays in MBCallbacks for a later one. A path counted just after
    // this hand-over is caught by the second look in countSkippedPath.
    if (sender != nullptr) callbacks_.handOverSkippedPaths(*sender);
    return sender;
}

void MBAgent::shutdownChannels() {
    log(util::Log::INFO, "Shutting down MBAgent");
    agent::Agent::shutdownChannels();
}

// Static, because the broker is given the table's address and the table has to outlive the
// registration call. The entries are set by position and must follow the field order of the
// structure.
const broker::UserExitFunctions& MBAgent::userExitFunctions() {
    static const broker::UserExitFunctions functions = {0,
                                                        {'X', 'V', 'F', 'T'},
                                                        broker::USER_EXIT_TABLE_VERSION,
                                                        0,
                                                        &onInputMessage,
                                                        &onTransactionEvent,
                                                        &onPropagatedMessage,
                                                        &onNodeCompletion,
                                                        &onOutputMessage};
    return functions;
}

void MBAgent::initBrokerInfo() {
    // Index 0 receives the broker, 1 the execution group and 2 the queue manager; fields below
    // repeats this order.
    broker::BrokerChar names[3][TEXT_CHARACTERS] = {};
    broker::BrokerInfo info{};
    info.version = broker::BROKER_INFO_VERSION;
    for (int i = 0; i < 3; ++i) info.names[i] = {names[i], TEXT_CHARACTERS, 0, 0};
    int32_t rc = 0;
    brokerFunctions().cciGetBrokerInfo(&rc, &info);
    QV_CHECK_BROKER_CALL(rc, "cciGetBrokerInfo");
    char* const fields[] = {brokerName_, executionGroupName_, queueManagerName_};
    for (int i = 0; i < 3; ++i) {
        // A name that fills the whole buffer is cut to 255 characters, since the conversion needs
        // a terminator.
        names[i][TEXT_CHARACTERS - 1] = 0;
        char text[LOCAL_TEXT_SIZE];
        toLocalText(names[i], text);
        // sizeof(brokerName_) serves all three targets because they are declared with the same 256
        // bytes; fields[i] is a pointer, so its own size would be wrong. Longer text is cut and
        // still terminated.
        std::snprintf(fields[i], sizeof(brokerName_), "%s", text);
    }
    configuration_ = static_cast<MBConfiguration*>(getConfiguration());
    if (configuration_ == nullptr) throw MBAgentException("The agent has no configuration");
    configuration_->setAgentName(util::String("WebSphere_MB"));
    // Queue manager QM1, broker BRK and group default give "QM1-BRK-default". Three names of up to
    // 255 bytes and two hyphens could reach 767, hence the cut below.
    std::string environmentName = std::string(queueManagerName_) + "-" + brokerName_ + "-" + executionGroupName_;
    if (environmentName.size() > 255) environmentName.resize(255);
    configuration_->setEnvironmentName(util::String(environmentName.c_str()));
    // The log file can be opened only after this, because the options decide where the lines go.
    // The flag and option pointers are null until they are taken here, and the callbacks send
    // nothing while debugFlags_ is null.
    configuration_->parseOptions(0, nullptr, true);
    debugFlags_ = configuration_->getMBDebugFlags();
    options_ = configuration_->getMBAgentOptions();
    openLogFile();
}

void MBAgent::openLogAfterFailure() {
    // Nothing is repeated when the log already has a file name, for instance when the failure came
    // after the log was set up.
    if (log_ == nullptr || log_->hasFileName()) return;
    try {
        configuration_ = static_cast<MBConfiguration*>(getConfiguration());
        if (configuration_ == nullptr) return;
        // No environment name is set on this route, because the broker's identity may be the very
        // thing that could not be read.
        configuration_->setAgentName(util::String("WebSphere_MB"));
        configuration_->parseOptions(0, nullptr, true);
        debugFlags_ = configuration_->getMBDebugFlags();
        options_ = configuration_->getMBAgentOptions();
        openLogFile();
    } catch (const std::exception&) {
        // The broker log has the failure; the agent log stays unopened.
    }
}

// False is returned only when a list was read and does not name the user exit. When no list can be
// read the answer is true, so an unknown state is not reported as disabled.
bool MBAgent::checkUserExitEnabled(const char* workPath) {
    std::set<std::string> visited;
    int32_t redirects = 0;
    util::String path = workPath != nullptr ? util::String(workPath) : workPath_;
    for (;;) {
        // Recorded before the files are read, so that a work path redirecting to itself is noticed
        // on its first redirection.
        visited.insert(path.c_str());
        util::String registry(path);
        registry.append("/registry/");
        registry.append(brokerName_);
        util::String list(registry);
        // For work path /w and broker B this is
        // /w/registry/B/CurrentVersion/ActiveUserExitList.dat; the redirection is looked for in
        // /w/registry/B/HASharedWorkPath.dat.
        list.append("/CurrentVersion/ActiveUserExitList.dat");
        util::String content;
        if (readRegistryFile(list, content)) {
            if (std::strstr(content.c_str(), USER_EXIT_NAME) != nullptr) {
                log(util::Log::INFO, "The user exit \"qvwsmbagent\" is enabled on broker level.");
                return true;
            }
            log(util::Log::WARNING,
                "The user exit \"qvwsmbagent\" is not enabled on broker level. Use \"mqsichangebroker %s -e "
                "qvwsmbagent\" to enable it.",
                brokerName_);
            return false;
        }
        util::String shared(registry);
        shared.append("/HASharedWorkPath.dat");
        util::String redirected;
        if (!readRegistryFile(shared, redirected)) {
            log(util::Log::WARNING, "Failed to read \"%s\", can not check if user exit is enabled on a broker level",
                list.c_str());
            return true;
        }
        log(util::Log::INFO, "Detected multi-instance installation with workpath \"%s\"", redirected.c_str());
        // A chain of work paths that comes back to one already checked would never end.
        if (visited.count(redirected.c_str()) != 0 || ++redirects > MAX_REDIRECTS) {
            log(util::Log::WARNING,
                "The multi-instance workpath \"%s\" leads back to a workpath already checked, can not check if user "
                "exit is enabled on a broker level",
                redirected.c_str());
            return true;
        }
        path = redirected;
    }
}

void MBAgent::lazyInit() {
    // The first test spares later messages the lock; the second, under the lock, lets only one of
    // several first messages run the start.
    if (started_.load()) return;
    bool failed = false;
    {
        util::AutoLock<util::Mutex> locked(*lazyInitMutex_);
        if (!started_.load()) {
            // Set before the start runs. Threads that arrive meanwhile return at once instead of
            // waiting on the mutex, and canSendNow keeps them from sending. It also means that a
            // start that fails or throws is not repeated.
            started_.store(true);
            NullAbortFlag never;
            failed = !initialize(never);
            // Has to be done before running_ is set, because the callbacks read the interval
            // without a lock as soon as canSendNow answers true.
            if (util::TimeProvider* time = getTimeProvider()) {
                cpuTimeReuseInterval_ = time->measureCpuTimeReuseInterval(CPU_TIME_SAMPLES);
            }
            // The flow threads that passed the start while it ran read its channels from here on.
            if (!failed) running_.store(true, std::memory_order_release);
        }
    }
    // Reported after the lock is released, so the two log calls do not hold up other threads.
    if (failed) {
        brokerLog(broker::LOG_ERROR, "MBAgent::lazyInit", __LINE__, "Failed to initialize quorVanel agent", nullptr);
        log(util::Log::SEVERE, "Failed to initialize quorVanel agent");
    }
}

broker::Node* MBAgent::sourceNode(broker::Connection* connection) {
    int32_t rc = 0;
    broker::Node* node = brokerFunctions().cciGetSourceNode(&rc, connection);
    QV_CHECK_BROKER_CALL(rc, "cciGetSourceNode");
    return node;
}

broker::Node* MBAgent::targetNode(broker::Connection* connection) {
    int32_t rc = 0;
    broker::Node* node = brokerFunctions().cciGetTargetNode(&rc, connection);
    QV_CHECK_BROKER_CALL(rc, "cciGetTargetNode");
    return node;
}

MBAgent* getAgent() { return agentPointer; }

void initializeUserExits() {
    std::string missing;
    // A missing function ends start-up before an agent exists, so terminateUserExits later finds
    // nothing to do. cciLog may still have been found, which is why it is tested separately.
    if (!bindBrokerFunctions(brokerFunctions(), missing)) {
        const std::string text = "Broker functions not found: " + missing;
        if (brokerFunctions().cciLog != nullptr) {
            brokerLog(broker::LOG_ERROR, "bipInitializeUserExits", __LINE__, "Failed to initialize quorVanel agent",
                      text.c_str());
        } else {
            std::fprintf(stderr, "qvwsmbagent: Failed to initialize quorVanel agent: %s\n", text.c_str());
        }
        return;
    }
    if (agentPointer != nullptr) {
        agentPointer->log(util::Log::WARNING, "bipInitializeUserExits called again; the agent stays as it is");
        return;
    }
    try {
        if (std::getenv("QV_WSMBDEBUG") != nullptr) {
            brokerLog(broker::LOG_WARNING, "bipInitializeUserExits", __LINE__, "Initializing quorVanel agent", nullptr);
        }
        // Stored before anything else can fail, so that the catch block below can reach the agent
        // and its log.
        agentPointer = new MBAgent();
        MBAgent& agent = *agentPointer;
        if (util::Log::isLoggable(agent.getLog(), util::Log::INFO)) {
            agent.log(util::Log::INFO, "%s:%d - %s: running in thread [%08x], process [%08x]", SOURCE, __LINE__,
                      "bipInitializeUserExits", static_cast<unsigned>(platform::currentThreadId()),
                      static_cast<unsigned>(platform::currentProcessId()));
        }
        // Has to come before the registration: from then on the broker may call the callbacks,
        // which read the flags and options set here.
        agent.initBrokerInfo();
        const std::u16string name = u"qvwsmbagent";
        int32_t rc = 0;
        brokerFunctions().cciRegisterUserExit(&rc, name.c_str(), &agent, &MBAgent::userExitFunctions());
        if (rc == broker::RC_SUCCESS) {
            agent.log(util::Log::INFO, "Registered user exit \"qvwsmbagent\"");
            // The answer is used only for its log lines; the registration stands either way.
            agent.checkUserExitEnabled(nullptr);
        } else if (rc == broker::RC_USER_EXIT_REGISTERED) {
            agent.log(util::Log::SEVERE, "%s", LOADED_TWICE);
            brokerLog(broker::LOG_ERROR, "bipInitializeUserExits", __LINE__, "Failed to initialize quorVanel agent",
                      LOADED_TWICE);
        } else {
            QV_CHECK_BROKER_CALL(rc, "cciRegisterUserExit");
        }
    } catch (const std::exception& e) {
        // A null pointer here means that the constructor itself threw, so only the broker log can
        // carry the message.
        if (agentPointer != nullptr) {
            // The log opens with its next line: this one.
            agentPointer->openLogAfterFailure();
            agentPointer->log(util::Log::SEVERE, "Exception in bipInitializeUserExits: %s", e.what());
        }
        brokerLog(broker::LOG_ERROR, "bipInitializeUserExits", __LINE__, "Failed to initialize quorVanel agent",
                  e.what());
    }
}

void terminateUserExits() {
    MBAgent* agent = agentPointer;
    if (agent == nullptr) return;
    // Run on the complete object: once the destructor has reached agent::Agent, the override in
    // MBAgent would no longer be called.
    agent->shutdownChannels();
    delete agent;
    agentPointer = nullptr;
}

}  // namespace technology::wsmb
