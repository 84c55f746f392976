// Diagnostic timing filters: an instance in front of every filter of a request's output and
// input chains logs when the data enters the filter and how long the rest of the chain took
// ("debugfiltertimings" with "debugrequests"). One registered timing filter per filter type and
// direction, registered at configuration time: the server's filter registry takes no lock, and
// its own by-name lookups run on every server thread.
//
// Threads: registerTimingFilters the server's configuration (one thread, before the children
// serve); the rest the request's server thread.
#pragma once

#include "technology/webserver/apache/ServerFunctions.h"

namespace technology::apache {

// The types that have timing filters: every type from resource to network, the range that the
// server orders its chains by.
constexpr int32_t FIRST_TIMING_TYPE = AP_FTYPE_RESOURCE;
constexpr int32_t LAST_TIMING_TYPE = AP_FTYPE_NETWORK;

// Registers the output and input timing filter of every type from FIRST_TIMING_TYPE to
// LAST_TIMING_TYPE, each with its type.
void registerTimingFilters();

// "qvoutputtimingfilter_<type name>" / "qvinputtimingfilter_<type name>" found by name; null when
// none is registered (a type outside the range, or before registerTimingFilters).
ap_filter_rec_t* getOutputTimingFilter(int32_t type);
ap_filter_rec_t* getInputTimingFilter(int32_t type);

// An instance of filter for the record, allocated from the request's pool (from the
// connection's, without a request record, for connection and network types), its context a copy
// of name.
ap_filter_t* createFilterInstance(ap_filter_rec_t* filter, request_rec* record, const char* name);

// A timing instance in front of every filter of the chain from its head: the first of the
// resource type, each later one of the type of the filter before it (none where that type has no
// timing filter).
void insertOutputTimingFilters(request_rec* record);
void insertInputTimingFilters(request_rec* record);

}  // namespace technology::apache
