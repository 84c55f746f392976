// The broker of scripts/demo: the test broker (support/broker) loads the broker agent's user exit
// and runs two flows. Flow "OrderFlow": an HTTP input node on a loopback port (written to the port
// file), a Compute node that puts the request's order number and a JMS destination into the
// message's MQRFH2 header, and an MQ output node writing to the in-process queue ORDERS.B. Flow
// "PriceFlow": an MQ input node reading that queue, a Compute node, and an HTTP request node
// asking the price server "GET /price?order=<n>". The agent's settings come from the
// environment (QV_COLLECTOR, QV_STORAGE, ...), as in a broker.
//
//   qvbrokerdemo <agent library> <price server port> <requests> <port file>
//
// It ends once every request has gone through both flows (at most 120 s). Exit status 0 when
// each request reached the price server and was answered 200, 1 otherwise, 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/broker/BrokerDriver.h"
#include "support/broker/BrokerNodes.h"

namespace {

using testsupport::broker::BrokerDriver;
using testsupport::broker::Flow;
using testsupport::broker::FlowStep;
using testsupport::broker::MessageTrees;
using testsupport::broker::TreeElement;
using testsupport::broker::utf8;

namespace host = platform::host::broker;

const char* const QUEUE = "ORDERS.B";

TreeElement& folder(TreeElement& parent, const std::string& name) {
    if (TreeElement* found = parent.child(name)) return *found;
    TreeElement& made = parent.add(name);
    made.type = 1 << host::ELEMENT_TYPE_SHIFT;
    return made;
}

// The digits after "order=" in the request line "GET /orders?order=<n> HTTP/1.1", else "0".
std::string orderOfRequest(const MessageTrees& trees) {
    const TreeElement* header = trees.message.root.child("HTTPInputHeader");
    const TreeElement* command = header != nullptr ? header->child("X-Original-HTTP-Command") : nullptr;
    const std::string line = command != nullptr ? utf8(command->text) : "";
    const size_t at = line.find("order=");
    std::string digits;
    for (size_t i = at == std::string::npos ? line.size() : at + 6; i < line.size() && digits.size() < 9; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        digits += line[i];
    }
    return digits.empty() ? "0" : digits;
}

std::string orderOfMessage(const MessageTrees& trees) {
    const TreeElement* rfh2 = trees.message.root.child("MQRFH2");
    const TreeElement* usr = rfh2 != nullptr ? rfh2->child("usr") : nullptr;
    const TreeElement* order = usr != nullptr ? usr->child("order") : nullptr;
    return order != nullptr ? utf8(order->text) : "0";
}

bool writePortFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fprintf(file, "%d\n", port) > 0;
    return std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int serverPort = argc == 5 ? std::atoi(argv[2]) : 0;
    const int requests = argc == 5 ? std::atoi(argv[3]) : 0;
    if (serverPort <= 0 || serverPort > 65535 || requests <= 0) {
        std::fprintf(stderr, "usage: qvbrokerdemo <agent library> <price server port> <requests> <port file>\n");
        return 2;
    }
    BrokerDriver driver;
    std::string error;
    if (!driver.loadUserExit(argv[1], error)) {
        std::fprintf(stderr, "qvbrokerdemo: the user exit did not load: %s\n", error.c_str());
        return 1;
    }
    testsupport::broker::MqQueues queues;

    Flow orders;
    orders.input = &driver.node("ComIbmWSInputNode", "OrderIn", "OrderFlow");
    FlowStep route{&driver.node("ComIbmComputeNode", "Route", "OrderFlow"), false, 0};
    route.action = [](MessageTrees& trees) {
        const std::string order = orderOfRequest(trees);
        TreeElement& rfh2 = folder(trees.message.root, "MQRFH2");
        folder(folder(rfh2, "jms"), "Dst").character(std::string("queue:///") + QUEUE);
        folder(rfh2, "usr").add("order").character(order);
    };
    orders.steps.push_back(route);
    FlowStep put{&driver.node("ComIbmMQOutputNode", "Put", "OrderFlow"), true, 0};
    put.action = queues.output(QUEUE);
    orders.steps.push_back(put);

    Flow prices;
    prices.input = &driver.node("ComIbmMQInputNode", "Take", "PriceFlow");
    prices.steps.push_back({&driver.node("ComIbmComputeNode", "Prepare", "PriceFlow"), false, 0});
    FlowStep ask{&driver.node("ComIbmWSRequestNode", "AskPrice", "PriceFlow"), false, 0};
    ask.action = [serverPort](MessageTrees& trees) {
        testsupport::broker::httpRequest(serverPort, "/price?order=" + orderOfMessage(trees))(trees);
    };
    prices.steps.push_back(ask);

    int answered = 0;
    {
        testsupport::broker::HttpInput front(driver, orders, requests, 120);
        if (!writePortFile(argv[4], front.port())) {
            std::fprintf(stderr, "qvbrokerdemo: cannot write the port file %s\n", argv[4]);
            driver.terminateUserExits();
            return 1;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int taken = 0; taken < requests && std::chrono::steady_clock::now() < deadline;) {
            std::unique_ptr<MessageTrees> trees = queues.input(QUEUE);
            if (trees == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ++taken;
            const std::string order = orderOfMessage(*trees);
            driver.runMessage(prices, *trees);
            const TreeElement* response = trees->message.root.child("HTTPResponseHeader");
            const TreeElement* status = response != nullptr ? response->child("X-Original-HTTP-Status-Line") : nullptr;
            const std::string line = status != nullptr ? utf8(status->text) : "";
            std::printf("qvbrokerdemo: order %s through OrderFlow and PriceFlow, the price server answered \"%s\"\n",
                        order.c_str(), line.c_str());
            std::fflush(stdout);
            if (line.rfind("HTTP/1.1 200", 0) == 0) ++answered;
        }
    }
    driver.terminateUserExits();
    if (answered != requests) {
        std::fprintf(stderr, "qvbrokerdemo: %d of %d requests reached the price server\n", answered, requests);
        return 1;
    }
    return 0;
}
