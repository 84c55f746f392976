// A request of the tests' own over an in-memory sub-agent: a configuration host with its own
// settings and counters, a report pool whose records are kept and read back as text lines, and a
// request whose headers, status and sizes are plain fields.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ws/ReportReceiver.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/ServerRequest.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/WsaTag.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/RandomGenerator.h"

namespace testsupport {

// MemoryCore passes this object to its configuration as the host. The settings are returned by
// value from a plain field, so a test may change host.settings after the core is built and the
// next getSettings call sees the change.
class MemoryHost : public technology::ws::config::IWebserverConfigurationHost {
public:
    technology::ws::WebserverOptions getSettings() const override { return settings; }
    int32_t updated() override { return 0; }
    util::Mutex& getMutex() override { return mutex_; }
    // The counter is raised before it is returned, so the first caller gets 1.
    int32_t nextSharedCounter() override { return ++shared; }
    void trigger() override { ++triggers; }
    uint32_t getTriggerCount() const override { return triggers.load(); }

    technology::ws::WebserverOptions settings;
    int32_t shared = 0;
    std::atomic<uint32_t> triggers{0};

private:
    // The mutex is built from this pool, so the pool has to be declared first: it is then
    // constructed before the mutex and destroyed after it.
    util::AprPool memory_{static_cast<apr_pool_t*>(nullptr), "MemoryHost"};
    util::Mutex mutex_{memory_.getPool(), "MemoryHost"};
};

// Every record sent, as the reader describes it; with refuse set, a sink that fails every send.
class MemorySink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        // The refusal comes before the record is read, so records holds just what was accepted, in
        // the order sent.
        if (refuse) return false;
        // The bytes are copied and turned into text at once, so nothing kept here points into the
        // caller's buffer.
        records.push_back(describeReport(std::vector<uint8_t>(bytes, bytes + size)));
        return true;
    }
    std::vector<std::string> records;
    bool refuse = false;
};

// Hands out a new report for each acquire and deletes it in release, so no state passes from one
// borrower to the next. The reports share one sink, which keeps the records of a core in sending
// order. The count is a plain int without a lock, so acquire and release belong on one thread.
class MemoryReportPool : public technology::ws::ReportPool {
public:
    // Wider than 32 bits: cut down to an int32 it would become 0x11, and the lookup of the
    // sub-agent's record would no longer match.
    static constexpr uint64_t SLAVE_ID = 0x800000011ull;
    technology::ws::ReportProtocol* acquire() override {
        // Each acquire needs one release; the count is back at 0 once every borrowed report has
        // been returned, which a test can check after a request.
        ++inUse;
        return new technology::ws::ReportProtocol(nullptr, &sink);
    }
    void release(technology::ws::ReportProtocol* report) override {
        --inUse;
        delete report;
    }
    uint64_t getSubAgentId() const override { return SLAVE_ID; }
    MemorySink sink;
    int inUse = 0;
};

class MemoryCore : public technology::ws::SubAgentCore {
public:
    // 4660 in decimal, the form in which it appears in the expected tags, such as
    // FW1;77;4660;100;2;4660;100;3.
    static constexpr int32_t SUB_AGENT_ID = 0x1234;
    static constexpr int32_t SERVER_ID = 77;

    // Capturing on, untagged requests start transactions; one record for this sub-agent; the
    // default application has end-user monitoring on (the sensor itself stays off).
    MemoryCore() {
        // The configuration works on this core's own host and counters through the addresses given
        // here and in fixup, so it must not be used after the core is gone, even by someone who
        // still holds the shared pointer.
        configuration = std::make_shared<technology::ws::config::WebserverConfiguration>(nullptr, &host);
        configuration->fixup(&serial, nullptr, nullptr, &requestNumber, nullptr, nullptr, &percentage);
        configuration->serverId.set(SERVER_ID);
        configuration->wsSensorConfig.captureRequests.set(true);
        configuration->wsSensorConfig.startChainlets.set(true);
        technology::ws::config::SubAgentConfiguration record;
        // The record's slaveId has to equal the pool's SLAVE_ID, because
        // getSubAgentConfigurationId looks the record up by that value and returns its subAgentId.
        record.subAgentId = SUB_AGENT_ID;
        record.slaveId = static_cast<int64_t>(MemoryReportPool::SLAVE_ID);
        util::ArrayList<technology::ws::config::SubAgentConfiguration> records;
        records.add(record);
        configuration->subAgentConfigurations.set(records);
        configuration->kivoSensorConfig.getDefaultApplication()->captureUserSide.set(true);
    }
    technology::ws::ReportPool* getReportPool() override { return &pool; }
    std::shared_ptr<technology::ws::config::WebserverConfiguration> getConfiguration() override {
        return configuration;
    }
    technology::ws::WebserverOptions getSettings() override { return host.settings; }
    bool checkForConfigurationUpdate(bool) override { return false; }
    util::Log* getLog() override { return log; }
    int32_t checkForFork(bool) override { return 0; }
    uint32_t getSubAgentConfigurationId() override {
        // Read from the configuration on each call instead of returning the constant, so a test
        // that changes the records changes this answer too.
        return static_cast<uint32_t>(
            configuration->getSubAgentConfiguration(static_cast<int64_t>(MemoryReportPool::SLAVE_ID)).subAgentId);
    }
    uint64_t getSubAgentId() override { return MemoryReportPool::SLAVE_ID; }
    util::String getCookieDomain(const util::String&) override { return util::String(); }
    bool isConfigurationCurrent(uint32_t&, uint32_t&) override { return true; }
    std::unique_ptr<technology::ws::WsaTag> createTag() override { return std::make_unique<technology::ws::WsaTag>(); }
    util::RandomGenerator& getRandomGenerator() override { return random_; }
    void sendSubAgentProperties() override {}
    int32_t getMode() override { return 0; }
    bool wantsJsAgents(int32_t) override { return false; }
    void countUncapturedRequest() override { ++uncapturedRequests; }

    // The records sent, each as one text.
    const std::vector<std::string>& records() const { return pool.sink.records; }

    MemoryHost host;
    MemoryReportPool pool;
    // The first tag of a core takes 100 and the next one 101. Expected tags and records contain
    // these numbers, so another start value means changing them all.
    uint32_t serial = 100;
    // Numbers requests in the same way: 500 for the first, then 501 for a proxied call made under
    // it.
    uint32_t requestNumber = 500;
    uint32_t percentage = 0;
    int uncapturedRequests = 0;
    // Null unless a test sets it. The core does not own the log, so whoever sets it keeps it alive
    // while requests run.
    util::Log* log = nullptr;
    std::shared_ptr<technology::ws::config::WebserverConfiguration> configuration;

private:
    util::RandomGenerator random_{42};
};

// The server's side of a request as plain fields, and the agent's Request over it (reached with
// "->", or where a Request& is taken). Header names compare without regard to case, as HTTP has
// them.
class FieldRequest : public technology::ws::ServerRequest {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Sets just the URL; a test fills in headers, method and the other fields afterwards, before
    // the call on the Request that is to read them.
    explicit FieldRequest(technology::ws::SubAgentCore& core, const std::string& path = "/index.html",
                          const std::string& query = std::string())
        : request_(core, *this) {
        request_.getUrl().setScheme("http");
        request_.getUrl().setPath(path.c_str());
        request_.getUrl().setQuery(query.c_str());
    }
    virtual ~FieldRequest() = default;

    technology::ws::Request* operator->() { return &request_; }
    const technology::ws::Request* operator->() const { return &request_; }
    operator technology::ws::Request&() { return request_; }

    util::String getHost() override { return host.c_str(); }
    util::String getMethod() override { return method.c_str(); }
    bool isInternalDummyConnection() override { return false; }
    technology::ws::Request* getMainRequest() override { return main != nullptr ? &main->request_ : nullptr; }
    technology::ws::Request* getPreviousRequest() override { return nullptr; }
    util::String getProxyUrl() override { return util::String(); }
    util::String getClientIp(const util::ArrayList<util::String>& headerNames) override {
        // Stays empty when no listed header gives an address, and the empty text is then the
        // answer.
        util::String address;
        technology::ws::listedHeader(*this, headerNames, address);
        return address;
    }
    bool getRequestHeader(const char* name, util::String& value) override { return find(requestHeaders, name, value); }
    bool getResponseHeader(const char* name, util::String& value) override {
        return find(responseHeaders, name, value);
    }
    void setRequestHeader(const char* name, const util::String& value) override { put(requestHeaders, name, value); }
    void setResponseHeader(const char* name, const util::String& value) override { put(responseHeaders, name, value); }
    // Removal is a set with an empty value, which put turns into an erase. A header present with
    // an empty value can therefore come only from a test that fills the vector directly.
    void removeRequestHeader(const char* name) override { setRequestHeader(name, util::String()); }
    void removeResponseHeader(const char* name) override { setResponseHeader(name, util::String()); }
    // Kept apart from responseHeaders because put replaces a header of the same name, while a
    // response may carry several Set-Cookie headers.
    void addSetCookieHeader(const util::String& value) override { setCookies.push_back(value.c_str()); }
    void getRequestHeaders(technology::ws::HeaderList& list) override { copy(requestHeaders, list); }
    void getResponseHeaders(technology::ws::HeaderList& list) override { copy(responseHeaders, list); }
    int32_t getResponseStatus() override { return status; }
    bool setResponseStatus(int32_t value) override {
        // A refused status leaves the old one in place and tells the caller so by returning false.
        if (refuseStatus) return false;
        status = value;
        return true;
    }
    // This and the other sizes are constants that tests find again in the records: 120 for the
    // request headers, 80 for the response headers and 1000 for the bytes sent.
    int64_t getRequestHeadersSize() override { return 120; }
    int64_t getRequestBodySize() override { return 0; }
    int64_t getResponseHeadersSize() override { return 80; }
    int64_t getBytesSent() override { return 1000; }
    int64_t readRequestBody(uint8_t*, int64_t) override { return 0; }
    bool beginDirectResponse() override { return true; }
    bool writeResponse(const uint8_t* bytes, int64_t length) override {
        written.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return true;
    }
    void endDirectResponse() override {}
    bool setsEntityTagLate() override { return false; }
    bool returnsConditionalEntityTag() override { return false; }

    // The whole value of a header; "<none>" when absent.
    static std::string header(const Headers& headers, const std::string& name) {
        util::String value;
        return find(headers, name.c_str(), value) ? std::string(value.c_str()) : std::string("<none>");
    }

    Headers requestHeaders;
    Headers responseHeaders;
    std::vector<std::string> setCookies;
    std::string host = "www.example.com";
    std::string method = "GET";
    std::string written;
    int32_t status = 200;
    bool refuseStatus = false;  // every status is refused
    // Set this before startRequest to make a sub-request. The pointer is not owned, so the main
    // request has to outlive this one.
    FieldRequest* main = nullptr;

private:
    // Declared after the fields so that they exist before the Request is constructed with this
    // object as its server side, and are still there while it is destroyed.
    technology::ws::Request request_;

    static bool find(const Headers& headers, const char* name, util::String& value) {
        for (const auto& header : headers) {
            // The first header of the name wins, and value is left untouched when there is none.
            if (util::String(header.first.c_str()).equalsIgnoreCase(name)) {
                value = header.second.c_str();
                return true;
            }
        }
        return false;
    }
    static void put(Headers& headers, const char* name, const util::String& value) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (util::String(it->first.c_str()).equalsIgnoreCase(name)) {
                if (value.isEmpty()) {
                    // The erase makes the iterator invalid, so the return below must follow at
                    // once. Only the first header of that name is removed.
                    headers.erase(it);
                } else {
                    // Only the value changes; the name keeps the spelling it was stored with.
                    it->second = value.c_str();
                }
                return;
            }
        }
        if (!value.isEmpty()) headers.emplace_back(name, value.c_str());
    }
    static void copy(const Headers& headers, technology::ws::HeaderList& list) {
        // Adds to whatever the list already holds, in the order of the vector and with repeated
        // names kept.
        for (const auto& header : headers) list.emplace_back(header.first.c_str(), header.second.c_str());
    }
};

}  // namespace testsupport
