// A native kit agent obtained through getNXI for the kit's tests, and the event channel's
// records as the collector stand-in received them. For tests only.
#pragma once

#include <dirent.h>
#include <qvnxi.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/Controller.h"
#include "agent/communication/event/EventProvider.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKFunctionTable.h"

namespace nativekit {

using testsupport::CollectorStandIn;
namespace ev = agent::communication::event;

// Big-endian hexadecimal of the low bytes of value.
inline std::string be(uint64_t value, int bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        const unsigned b = static_cast<unsigned>((value >> (8 * i)) & 0xFF);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}
inline std::string i32(int64_t v) { return be(static_cast<uint64_t>(v), 4); }
inline std::string i64(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
inline std::string u8(int v) { return be(static_cast<uint64_t>(v), 1); }
inline std::string hexOf(const std::string& bytes) { return testsupport::toHex(bytes); }
inline int64_t numberOf(const std::string& event, const char* key) { return std::stoll(CollectorStandIn::field(event, key)); }

// A native kit agent obtained through getNXI, with its storage and log in a scratch directory.
class Kit {
public:
    // collector: "host:port"; the agent waits for it at most wait seconds. extra: more options.
    Kit(const std::string& collector, const char* wait, const std::vector<std::string>& extra = {}) {
        options_ = {"collector=" + collector, std::string("wait=") + wait, "storage=" + scratch_.path(),
                    "loglevelcon=off", "loglevelfile=finest"};
        options_.insert(options_.end(), extra.begin(), extra.end());
        std::vector<const char*> pointers;
        for (const std::string& o : options_) pointers.push_back(o.c_str());
        table = reinterpret_cast<NxiFunctionTable60300*>(
            getNXI(NXI_VERSION_60300, static_cast<int32_t>(pointers.size()), pointers.data()));
    }
    ~Kit() { release(); }
    void release() {
        if (table != nullptr) releaseNXI(reinterpret_cast<NxiFunctionTable*>(table));
        table = nullptr;
    }
    // The collector's server id as command 63 would set it on the agent's controller.
    void setServerId(int32_t id) {
        technology::sdk::SDKAgent* agent = technology::sdk::SDKFunctionTable::agentOf(table->agent);
        if (agent != nullptr && agent->getController() != nullptr) agent->getController()->setServerId(id);
    }
    // Every log file the agent wrote under the scratch directory.
    std::string logText() const { return collectLogs(scratch_.path()); }

    NxiFunctionTable60300* table = nullptr;

private:
    static std::string collectLogs(const std::string& directory) {
        std::string text;
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr) return text;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = directory + "/" + name;
            if (entry->d_type == DT_DIR) {
                text += collectLogs(path);
            } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                text += testsupport::readWholeFile(path);
            }
        }
        closedir(dir);
        return text;
    }

    testsupport::ScratchDirectory scratch_{"qvkit"};
    std::vector<std::string> options_;
};

// The event channel's records as the collector received them, each as hexadecimal (header
// included), with the stand-in's decoding beside it; collected once the agent's stream has ended
// (releaseNXI sends the EventSenderEOF event).
struct Stream {
    std::vector<std::string> records;  // hexadecimal
    std::vector<std::string> decoded;  // the stand-in's event frames, same order

    // The records and decoded events of the given types, in order.
    Stream only(const std::vector<int>& types) const {
        Stream out;
        for (size_t i = 0; i < records.size() && i < decoded.size(); ++i) {
            const int type = std::stoi(records[i].substr(6, 2), nullptr, 16);
            for (int t : types) {
                if (t == type) {
                    out.records.push_back(records[i]);
                    out.decoded.push_back(decoded[i]);
                }
            }
        }
        return out;
    }
};

inline Stream streamOf(const CollectorStandIn& standIn) {
    Stream stream;
    for (int i = 0; i < 300; ++i) {
        stream = Stream();
        std::string hex;
        bool ended = false;
        std::istringstream lines(standIn.record());
        for (std::string line; std::getline(lines, line);) {
            if (CollectorStandIn::field(line, "channel") != "102") continue;
            if (line.find("\"frame\": \"event\"") != std::string::npos) {
                stream.decoded.push_back(line);
                if (std::stoi(CollectorStandIn::field(line, "type")) == ev::EVENT_EVENT_SENDER_EOF) ended = true;
            } else if (line.find("\"frame\": \"data\"") != std::string::npos) {
                const std::string data = CollectorStandIn::field(line, "hex");
                hex += data.substr(1, data.size() - 2);
            }
        }
        for (size_t at = 0; at + 8 <= hex.size();) {
            const size_t length = std::stoul(hex.substr(at, 6), nullptr, 16);
            if (length < 4 || at + 2 * length > hex.size()) break;
            stream.records.push_back(hex.substr(at, 2 * length));
            at += 2 * length;
        }
        if (ended && stream.records.size() == stream.decoded.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stream;
}

// A record's hexadecimal from its type and payload.
inline std::string record(int type, const std::string& payload) { return be(4 + payload.size() / 2, 3) + u8(type) + payload; }

}  // namespace nativekit
