// The registration properties in which a sub-agent tells its master how many report records it
// could not send: web-request entries (each a path the collector never sees) and other records,
// each counted from the sub-agent's start, with the counts as they were when the last outage of
// the master began (what a master that first hears of the sub-agent afterwards takes from).
#pragma once

namespace technology::ws {

constexpr const char* SKIPPED_PATHS_PROPERTY = "subagent.reports.skippedpaths";
constexpr const char* DISCARDED_RECORDS_PROPERTY = "subagent.reports.discarded";
constexpr const char* SKIPPED_PATHS_BASE_PROPERTY = "subagent.reports.skippedpaths.base";
constexpr const char* DISCARDED_RECORDS_BASE_PROPERTY = "subagent.reports.discarded.base";
// Every one of them begins so.
constexpr const char* LOSS_PROPERTY_PREFIX = "subagent.reports.";

}  // namespace technology::ws
