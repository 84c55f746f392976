// The native kit's instrumentation channel: announces methods (request 24) and the capture types
// of their arguments (request 29) and return values (request 30), and announces every known
// method again after the channel reconnects.
//
// Threads: the three register operations run on application threads under the agent's
// transformation lock and take the socket mutex themselves, within REGISTRATION_WAIT for the
// mutex and the request together: a request that cannot go out in time is kept and sent by the
// next one that gets the channel, or by the "instrumentor" thread's cycle, or with the re-send
// after a reconnect. While a request is overdue, registrations do not wait for the mutex. connect runs on the registering
// thread or the "instrumentor" thread; it must be called without the transformation lock and
// without the socket mutex held (it takes the transformation lock to copy the registry, then
// the socket mutex to send).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "agent/InstrumentorClient.h"
#include "util/ArrayList.h"

namespace technology::sdk {

class SDKAgent;
class SDKConfiguration;
class SDKMethodInfo;

class SDKInstrumentorClient : public agent::InstrumentorClient {
public:
    // Status of the register operations on a disconnected channel.
    static constexpr int32_t STATUS_DISCONNECTED = 11;
    // Status of a register operation whose request is kept for later (the channel was busy).
    static constexpr int32_t STATUS_PENDING = 70006;
    // How long an application thread waits for the channel and its request, microseconds.
    static constexpr int64_t REGISTRATION_WAIT = 200000;

    // agent and configuration are not owned and outlive the client. Throws as
    // InstrumentorClient.
    SDKInstrumentorClient(SDKAgent* agent, agent::Configuration* configuration);
    ~SDKInstrumentorClient() override;

    // Client::connect; for a reconnection (reason 8) that succeeded, then sends every method of
    // the agent's registry in id order with its known types. 0, the connect's status, or the
    // status of the connection error that ended the re-send (the connection is closed then and
    // the thread reconnects).
    int32_t connect(int32_t reason) override;

    // Sends the requests kept for later. Instrumentor thread.
    void onConnectedCycle() override;

    // New virtual operations. Each: 0 sent; STATUS_DISCONNECTED when the channel is down
    // (logged at fine, nothing sent); STATUS_PENDING when the request is kept for later; else
    // the status of the error that ended the request (logged at fine, stored as the last
    // error). The caller holds the transformation lock.
    virtual int32_t registerTransformation(int32_t methodId, const SDKMethodInfo* info);
    virtual int32_t registerArguments(int32_t methodId, const util::ArrayList<int32_t>& captureTypes);
    virtual int32_t registerArguments(int32_t methodId, int32_t returnType);

    SDKAgent* getSDKAgent() const { return sdkAgent_; }

private:
    // Request 24 for info; caller holds the socket mutex. Throws util::ConnectionError.
    void sendMethod(int32_t methodId, const SDKMethodInfo* info);
    // The common frame of the register operations: check, lock, send, flush, unlock; a failure is
    // logged for operation (logFailure).
    template <typename Send>
    int32_t registerRequest(const char* disconnectedMessage, const char* operation, Send send);
    void logFine(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    // "<operation>() --- EXCEPTION: rv:<rv>, info:<<what>>" at fine.
    void logFailure(const char* operation, int32_t rv, const char* what);
    // Keeps a request for later: its code (24, 29, 30) and method id.
    void keep(int32_t request, int32_t methodId);
    // Sends the kept requests from the published records; caller holds the transformation lock
    // and the socket mutex. Throws util::ConnectionError.
    void sendKept();

    SDKAgent* sdkAgent_;
    // A registration found the channel busy or its request overdue; cleared by an answered one.
    std::atomic<bool> stalled_{false};
    std::mutex keptMutex_;
    std::vector<std::pair<int32_t, int32_t>> kept_;  // under keptMutex_
};

}  // namespace technology::sdk
