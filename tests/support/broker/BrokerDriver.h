// The message broker of the tests' own: the broker functions of platform/host/Broker.h, defined
// in the test program (exported to the libraries it loads), over in-memory nodes, connections
// and message trees. It loads a user exit (the bootstrap library, or the agent library itself),
// calls its bipInitializeUserExits, records what the exit asks of it (registrations, broker log
// entries) and runs message flows on several flow threads, raising the five callbacks of the
// registered exit in the broker's order:
//   input (input node), then for each node of the flow in turn propagated (connection to it), the
//   node's action and, for an output node, output; then completion of each node, last first; then the transaction
//   event (input node).
// One driver at a time (the functions reach the current one). Any broker call of an element,
// node or connection can be made to fail with a return code. cniGetBrokerInfo answers only the
// node form of the record (a buffer for the third name alone, the node words 1 and 5). For tests
// only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/Broker.h"

namespace testsupport::broker {

namespace host = platform::host::broker;

std::u16string utf16(const std::string& text);
std::string utf8(const std::u16string& text);

// A message-tree element with its value.
struct TreeElement {
    TreeElement() = default;
    TreeElement(const TreeElement&) = delete;
    TreeElement& operator=(const TreeElement&) = delete;

    std::u16string name;
    std::u16string parser;  // the parser class an element was created with, else empty
    int32_t type = 3 << host::ELEMENT_TYPE_SHIFT;  // name and value
    int32_t valueType = host::VALUE_UNKNOWN;
    int32_t valueState = host::VALUE_STATE_VALID;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::u16string text;  // DECIMAL and CHAR
    host::BrokerTime time{};
    host::BrokerDate date{};
    std::vector<uint8_t> bytes;  // BYTEARRAY and BITARRAY
    int32_t bitCount = 0;        // BITARRAY
    // Broker calls on this element that answer the given code instead.
    std::map<std::string, int32_t> failures;
    std::vector<std::unique_ptr<TreeElement>> children;
    TreeElement* parent = nullptr;
    // On a root: the elements taken out of its tree (cniDetach), kept alive with it.
    std::vector<std::unique_ptr<TreeElement>> detached;

    TreeElement& add(const std::string& childName);
    // The child of that name (the first), or null.
    TreeElement* child(const std::string& childName) const;
    TreeElement& character(const std::string& value);
    // A readable form of the subtree, for comparing before and after.
    std::string describe(int indent = 0) const;
};

struct Tree {
    TreeElement root;
};

struct BrokerNode {
    std::u16string type;
    std::u16string label;
    std::u16string flowName;
    std::map<std::u16string, std::u16string> attributes;
    std::map<std::string, int32_t> failures;
};

struct BrokerConnection {
    BrokerNode* source = nullptr;
    std::u16string sourceTerminal = u"out";
    BrokerNode* target = nullptr;
    std::u16string targetTerminal = u"in";
    std::map<std::string, int32_t> failures;
};

// The trees one message carries through a flow.
struct MessageTrees {
    Tree message;
    Tree localEnvironment;
    Tree exceptionList;
    Tree environment;
};

struct MessageTrees;

struct FlowStep {
    FlowStep(BrokerNode* stepNode = nullptr, bool isOutput = false, int32_t status = 0,
             std::function<void(MessageTrees&)> stepAction = {})
        : node(stepNode), output(isOutput), completionStatus(status), action(std::move(stepAction)) {}

    BrokerNode* node = nullptr;
    bool output = false;           // an output node: raises the output callback
    int32_t completionStatus = 0;  // 0 normal
    // What the node does with the message once it was propagated to it (before its output
    // callback): writing to a queue, an HTTP call (BrokerNodes.h). Empty: nothing.
    std::function<void(MessageTrees&)> action;
};

struct Flow {
    BrokerNode* input = nullptr;
    std::vector<FlowStep> steps;
    int32_t transactionEvent = host::TRANSACTION_COMMIT;
};

struct Registration {
    std::string name;
    void* context = nullptr;
    host::UserExitFunctions functions{};
    int32_t rc = 0;
};

struct LogEntry {
    int32_t type = 0;
    std::string function;
    std::string messageSource;
    int32_t messageNumber = -1;
    std::string traceText;
    std::vector<std::string> inserts;
};

class BrokerDriver {
public:
    BrokerDriver();
    ~BrokerDriver();
    BrokerDriver(const BrokerDriver&) = delete;
    BrokerDriver& operator=(const BrokerDriver&) = delete;

    static BrokerDriver* current();
    // The broker functions reach this driver again (a driver made later took them).
    void makeCurrent();

    // dlopen (kept open) and bipInitializeUserExits; false (with the loader's text in error)
    // when the library or the export is missing.
    bool loadUserExit(const std::string& library, std::string& error);
    // bipTerminateUserExits of every library loaded, last first.
    void terminateUserExits();

    // Nodes and connections live as long as the driver.
    BrokerNode& node(const std::string& type, const std::string& label, const std::string& flowName = "flow");
    BrokerConnection& connection(BrokerNode& source, BrokerNode& target);

    // Runs the flow once per message on each of threads flow threads, all starting together;
    // each message gets its own trees from makeTrees (called on the flow thread). The messages
    // that went through every callback.
    template <typename MakeTrees>
    int runFlow(const Flow& flow, int threads, int messagesPerThread, MakeTrees makeTrees);
    // One message on the calling thread.
    void runMessage(const Flow& flow, MessageTrees& trees);

    // The first registration that was accepted; null when none.
    const Registration* registered() const;
    std::vector<Registration> registrations() const;
    std::vector<LogEntry> logEntries() const;
    // Input callbacks raised so far (counted before each is called).
    int inputCallbacksRaised() const { return inputsRaised_.load(); }

    // What cciGetBrokerInfo answers (any UTF-16, also malformed).
    std::u16string brokerName = u"BROKER1";
    std::u16string executionGroupName = u"default";
    std::u16string queueManagerName = u"QM1";
    // Broker-wide calls (cciRegisterUserExit, cciGetBrokerInfo, cciGetLastExceptionDataW) that
    // answer the given code instead; for cciGetLastExceptionDataW the exception below otherwise.
    std::map<std::string, int32_t> failures;
    struct Exception {
        int32_t type = 4;
        std::string file = "ImbDataFlowNode.cpp";
        int32_t line = 1234;
        std::string function = "ImbDataFlowNode::evaluate";
        std::string texts[3] = {"Node throwing exception", "Flow.Compute", "ComIbmComputeNode"};
        std::vector<std::string> inserts;
    } exception;

    // Called by the broker functions.
    void registerUserExit(int32_t* rc, const host::BrokerChar* name, void* context,
                          const host::UserExitFunctions* functions);
    void addLogEntry(LogEntry entry);

private:
    mutable std::mutex mutex_;
    std::deque<Registration> registrations_;  // registered() hands out pointers into it
    std::vector<LogEntry> logEntries_;
    std::vector<void*> libraries_;
    std::vector<std::unique_ptr<BrokerNode>> nodes_;
    std::vector<std::unique_ptr<BrokerConnection>> connections_;
    std::map<std::pair<BrokerNode*, BrokerNode*>, BrokerConnection*> connectionsByNodes_;
    std::atomic<int> inputsRaised_{0};
};

// Runs body on threads threads that start together; joins them.
void runTogether(int threads, const std::function<void(int)>& body);

template <typename MakeTrees>
int BrokerDriver::runFlow(const Flow& flow, int threads, int messagesPerThread, MakeTrees makeTrees) {
    std::atomic<int> done{0};
    runTogether(threads, [&](int) {
        for (int i = 0; i < messagesPerThread; ++i) {
            std::unique_ptr<MessageTrees> trees = makeTrees();
            runMessage(flow, *trees);
            ++done;
        }
    });
    return done.load();
}

}  // namespace testsupport::broker
