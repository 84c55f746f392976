// The mainframe-side peer's fixture packages (tools/mainframe/make_fixtures.py: one package of
// every message per protocol version, with the lines the peer expects of them), made into a
// scratch directory, and the message tables the readers need while they live.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/AprPool.h"

namespace testsupport::zagent {

class PeerFixtures {
public:
    explicit PeerFixtures(const char* name) : pool_(static_cast<apr_pool_t*>(nullptr), name), directory_(name) {
        ::zagent::protocol::osr::communication::createEventNameTable(pool_.getPool());
        ::zagent::protocol::osr::communication::createAttachmentTypeTable(pool_.getPool());
        made_ = runChild(
            {"/usr/bin/python3", std::string(build::sourceDir) + "/tools/mainframe/make_fixtures.py", directory_.path()},
            {});
    }
    ~PeerFixtures() {
        ::zagent::protocol::osr::communication::destroyEventNameTable();
        ::zagent::protocol::osr::communication::destroyAttachmentTypeTable();
    }
    PeerFixtures(const PeerFixtures&) = delete;
    PeerFixtures& operator=(const PeerFixtures&) = delete;

    // How the peer's run ended.
    const ChildResult& made() const { return made_; }
    // The lines the peer expects of a version's package, one a message.
    std::vector<std::string> lines(int version) const {
        std::istringstream in(readWholeFile(directory_.file("v" + std::to_string(version) + ".txt")));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string package(int version) const {
        return readWholeFile(directory_.file("v" + std::to_string(version) + ".bin"));
    }

private:
    util::AprPool pool_;
    ScratchDirectory directory_;
    ChildResult made_;
};

}  // namespace testsupport::zagent
