// The registration properties in which a sub-agent process tells its master how many report
// records it could not send: web-request entries (each a path the collector never sees) and
// other records, each counted from the process's start, with the parts of them that a master has
// acknowledged (told the collector of), the token the process drew at its start, which tells it
// from an earlier process under the same pid, and the entries it sent, from which the master
// books those that no master turned into events.
#pragma once

namespace technology::ws {

constexpr const char* SKIPPED_PATHS_PROPERTY = "subagent.reports.skippedpaths";
constexpr const char* DISCARDED_RECORDS_PROPERTY = "subagent.reports.discarded";
constexpr const char* SKIPPED_PATHS_ACKNOWLEDGED_PROPERTY = "subagent.reports.skippedpaths.acknowledged";
constexpr const char* DISCARDED_RECORDS_ACKNOWLEDGED_PROPERTY = "subagent.reports.discarded.acknowledged";
constexpr const char* PROCESS_TOKEN_PROPERTY = "subagent.reports.process";
// The web-request entries the process sent before this registration (each datagram that went
// out, in the order of the process's socket), and its slot of the segment's books table (-1:
// none).
constexpr const char* SENT_ENTRIES_PROPERTY = "subagent.reports.sententries";
constexpr const char* BOOKS_SLOT_PROPERTY = "subagent.reports.slot";
// Every one of them begins so.
constexpr const char* LOSS_PROPERTY_PREFIX = "subagent.reports.";

}  // namespace technology::ws
