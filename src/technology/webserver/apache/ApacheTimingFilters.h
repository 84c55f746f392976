// Diagnostic timing filters: an instance in front of every filter of a request's output and
// input chains logs when the data enters the filter and how long the rest of the chain took
// ("debugfiltertimings" with "debugrequests"). One registered timing filter per filter type and
// direction, registered the first time it is needed.
//
// Threads: the request's server thread; registrations are serialised among the module's own.
#pragma once

#include "technology/webserver/apache/ServerFunctions.h"

namespace technology::apache {

// "qvoutputtimingfilter_<type name>" / "qvinputtimingfilter_<type name>", found by name or
// registered now with that type.
ap_filter_rec_t* getOutputTimingFilter(int32_t type);
ap_filter_rec_t* getInputTimingFilter(int32_t type);

// An instance of filter for the record, allocated from the request's pool (from the
// connection's, without a request record, for connection and network types), its context a copy
// of name.
ap_filter_t* createFilterInstance(ap_filter_rec_t* filter, request_rec* record, const char* name);

// A timing instance in front of every filter of the chain from its head: the first of the
// resource type, each later one of the type of the filter before it.
void insertOutputTimingFilters(request_rec* record);
void insertInputTimingFilters(request_rec* record);

}  // namespace technology::apache
