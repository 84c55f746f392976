// The program tests' mainframe-side agent of the later protocol versions
// (tools/mainframe/zlater.py) and what they look up in the collector stand-in's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"

namespace zlater {

// One run of the peer against the remote agent listening on port; its output.
inline std::string run(uint16_t port, const std::vector<std::string>& steps) {
    std::vector<std::string> command = {"/usr/bin/python3",
                                        std::string(testsupport::build::sourceDir) + "/tools/mainframe/zlater.py",
                                        std::to_string(port)};
    command.insert(command.end(), steps.begin(), steps.end());
    return testsupport::runChild(command, {}, std::string(), 180).output;
}

// The sub-agent id registered for the address space with job name (up to 8 characters, sent
// padded with blanks); "" when none.
inline std::string subAgentOfJob(const testsupport::CollectorStandIn& s, const std::string& job) {
    const std::string padded = job + std::string(job.size() < 8 ? 8 - job.size() : 0, ' ');
    for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
        if (line.find("[\"mainframe.jobname\", \"" + padded + "\"]") != std::string::npos) {
            return testsupport::CollectorStandIn::field(line, "subAgentId");
        }
    }
    return std::string();
}

}  // namespace zlater
