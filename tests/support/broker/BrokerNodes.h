// The test broker's messaging nodes. MQ: in-process queues whose messages carry their MQMD and
// MQRFH2 headers as bytes; an MQOutput node's action writes the message's headers to a queue and
// tells the local environment what it wrote, an MQInput node's message is read back from the
// bytes. HTTP: an HTTPInput node listening on loopback (each request a message of its flow, run
// on the listener's thread), and an HTTPRequest node's action making a real HTTP call with the
// message's "HTTPRequestHeader" fields as request headers. For tests only: every wait is bounded.
//
// The bytes of an MQ message: "MD  ", the message id (24 bytes), the correlation id (24 bytes);
// with an MQRFH2 header then "RFH ", a 4-byte big-endian length and that many bytes of folders,
// each "<folder><name>value</name>...</folder>" with &, < and > escaped in values.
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

#include "support/base/LoopbackServer.h"
#include "support/broker/BrokerDriver.h"

namespace testsupport::broker {

class MqQueues {
public:
    explicit MqQueues(std::string queueManager = "QM1") : queueManager_(std::move(queueManager)) {}

    void put(const std::string& queue, std::vector<uint8_t> bytes);
    // The next message of queue into bytes; false when the queue is empty.
    bool get(const std::string& queue, std::vector<uint8_t>& bytes);
    size_t depth(const std::string& queue) const;

    // An MQOutput node writing to queue: a new message id, the correlation id of the message's
    // "MQMD" (zeros without one), its "MQRFH2" folders; the local environment gets
    // "WrittenDestination"/"MQ"/"DestinationData" (msgId, correlId, queueName, queueManagerName).
    std::function<void(MessageTrees&)> output(const std::string& queue);
    // The trees of the next message of queue as an MQInput node reads it: "Properties", "MQMD"
    // (MsgId, CorrelId, SourceQueue padded to 48 characters), "MQRFH2" when the bytes have it,
    // an empty "XMLNSC" body. Null when the queue is empty or the bytes are malformed.
    std::unique_ptr<MessageTrees> input(const std::string& queue);

    // The two forms, for tests of malformed bytes.
    static std::vector<uint8_t> encode(const TreeElement& root, const std::vector<uint8_t>& messageId);
    static std::unique_ptr<MessageTrees> decode(const std::vector<uint8_t>& bytes, const std::string& queue);

private:
    std::string queueManager_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<std::vector<uint8_t>>> queues_;
    uint64_t written_ = 0;
};

// An HTTPInput node (flow.input) on an ephemeral loopback port, for at most maxRequests requests
// within acceptWindowSeconds. A request becomes "HTTPInputHeader" with "X-Original-HTTP-Command"
// (the request line) and each header under its canonical name ("x-quorvanel" is "X-Quorvanel");
// the answer is 200 with the body "ok\n" once the flow has run, 400 for a request without a
// complete head.
class HttpInput {
public:
    HttpInput(BrokerDriver& driver, Flow flow, int maxRequests, int acceptWindowSeconds = 60);

    int port() const { return server_.port(); }
    int handled() const { return handled_.load(); }

private:
    void serve(apr_socket_t* socket);

    BrokerDriver& driver_;
    Flow flow_;
    std::atomic<int> handled_{0};
    LoopbackServer server_;  // last: its thread uses the members above
};

// An HTTPRequest node calling GET path on 127.0.0.1:port with the message's "HTTPRequestHeader"
// fields as headers; the answer's status line goes into "HTTPResponseHeader"/
// "X-Original-HTTP-Status-Line" (empty when nothing answered).
std::function<void(MessageTrees&)> httpRequest(int port, const std::string& path);

// A header name in its canonical form: each dash-separated word capitalised, the rest lower case.
std::string canonicalHeaderName(const std::string& name);

}  // namespace testsupport::broker
