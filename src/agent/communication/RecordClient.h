// A collector channel that streams typed records (the heap-dump and metric-browse channels): the
// framing every record shares. A record is written only over a connection; a connection error
// becomes the last error, is logged once and answers its status.
//
// Threads: one thread uses a client at a time. Every send returns 0, STATUS_NOT_CONNECTED
// without a connection, or the status of the connection error; none throws.
#pragma once

#include <cstdint>
#include <type_traits>

#include "agent/Client.h"
#include "util/SocketConnection.h"

namespace agent {
namespace communication {

class RecordClient : public Client {
public:
    static constexpr int32_t STATUS_NOT_CONNECTED = 106;

    ~RecordClient() override;

    // Client::connect, then TCP_NODELAY off so that the small records are coalesced.
    int32_t connect(int32_t reason) override;
    // Raw bytes without a type byte, flushed; nothing for n = 0 or null bytes. Logged as a DATA
    // record named "sendBytes".
    int32_t sendBytes(const void* bytes, uint32_t n);

protected:
    // How a record's connection error is logged (fine level):
    //   CONTROL "<name>::<operation>() --- EXCEPTION: rv:<status>, info:<text>"
    //   DATA    "ConnectionError at <name>::<operation>(): <text>"
    enum class Record { CONTROL, DATA };

    // name is the class that the log lines name; a literal.
    RecordClient(BaseAgent* agent, Configuration* configuration, const char* name);

    // One record: STATUS_NOT_CONNECTED without a connection, else write(connection). write
    // either returns nothing or a status, where anything but 0 is answered as it is (a record
    // refused before its first byte). A util::ConnectionError is logged as kind says, kept as
    // the last error and its status answered. Flushing is write's part.
    template <typename Write>
    int32_t sendRecord(Record kind, const char* operation, Write&& write) {
        if (!isConnected()) return STATUS_NOT_CONNECTED;
        util::SocketConnection& connection = *getConnection();
        try {
            if constexpr (std::is_void_v<decltype(write(connection))>) {
                write(connection);
            } else {
                return write(connection);
            }
        } catch (const util::ConnectionError& error) {
            return recordFailed(kind, operation, error);
        }
        return 0;
    }

    // A CONTROL record, flushed after write; sentLine, when not null, is logged at info level once
    // the record went out.
    template <typename Write>
    int32_t sendControlRecord(const char* operation, const char* sentLine, Write&& write) {
        const int32_t status = sendRecord(Record::CONTROL, operation, [&write](util::SocketConnection& connection) {
            write(connection);
            connection.flush();
        });
        if (status == 0 && sentLine != nullptr) logSent(sentLine);
        return status;
    }

private:
    // The failure path of sendRecord: logs, keeps the error as last error, returns its status.
    int32_t recordFailed(Record kind, const char* operation, const util::ConnectionError& error);
    void logSent(const char* line);

    const char* name_;
};

}  // namespace communication
}  // namespace agent
