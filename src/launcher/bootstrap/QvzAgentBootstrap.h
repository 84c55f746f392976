// The bootstrap of a mainframe-side client of the remote agent: instead of the collector it asks
// the remote agent (the configuration's "tolvaragent") for its library over a bootstrap channel.
// The channel's handshake names the remote agent's version, whose library is loaded from the
// storage or requested with one bootstrap request in the mainframe protocol, answered with the
// library's digest block and the library block.
//
// Threads and ownership as Bootstrap.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/bootstrap/Bootstrap.h"

namespace launcher::bootstrap {

class QvzAgentBootstrap : public Bootstrap {
public:
    static constexpr int32_t REQUEST_LENGTH = 81;
    static constexpr int64_t CHANNEL_BUFFER = 1048576;

    QvzAgentBootstrap() = default;
    ~QvzAgentBootstrap() override;

    // 0 with the library of the remote agent's version in path; 2 for every failure of the
    // channel, its handshake or the storage reported here, else the fetch's status. The
    // channel is closed at the end.
    apr_status_t resolveAgentBinary(int64_t budget, util::String& path) override;
    // Requests the library over the bootstrap channel and stores it verified against the digest
    // that comes with it.
    apr_status_t downloadAgent(const util::String& path) override;

    // The bootstrap request of platform and technology: 81 bytes, the versions in EBCDIC.
    static std::string buildRequest(const Platform& platform, int32_t technologyType);
};

}  // namespace launcher::bootstrap
