/*
 * Gives socket statuses their texts and sorts them into kinds of failure. The constructor loads
 * TABLE into the mapping, while classifyConnectionFailure uses a switch of its own, so a status
 * added to one is not known to the other.
 */
#include "util/ConnectionErrorMapping.h"

#include <apr_errno.h>

#include <cerrno>

namespace util {

namespace {

struct Entry {
    int32_t status;
    const char* text;
};

const char* const REFUSED = "Connection refused";
const char* const IN_PROGRESS = "Operation now in progress";
const char* const ABORTED = "Software caused connection abort";
const char* const RESET = "Connection reset by peer";
const char* const TIMED_OUT = "Connection timed out";
const char* const NO_ROUTE = "No route to host";
const char* const UNREACHABLE = "Network is unreachable";

// Several statuses share one text: ETIMEDOUT, APR_TIMEUP, 730060 and 720258 read the same.
const Entry TABLE[] = {
    {ECONNREFUSED, REFUSED},       {730061, REFUSED},
    {EINPROGRESS, IN_PROGRESS},    {730036, IN_PROGRESS},
    {ECONNABORTED, ABORTED},       {730053, ABORTED},
    {ECONNRESET, RESET},           {720064, RESET},      {730054, RESET},
    {APR_TIMEUP, TIMED_OUT},       {ETIMEDOUT, TIMED_OUT}, {730060, TIMED_OUT}, {720258, TIMED_OUT},
    {EHOSTUNREACH, NO_ROUTE},      {730065, NO_ROUTE},
    {ENETUNREACH, UNREACHABLE},    {730051, UNREACHABLE},
    {128, "Socket not available or already closed"},
};

}  // namespace

ConnectionErrorMapping::ConnectionErrorMapping() {
    for (const Entry& entry : TABLE) add(entry.status, entry.text);
}

ConnectionFailure classifyConnectionFailure(int32_t status) {
    switch (status) {
        case ECONNREFUSED: case 730061:
            return ConnectionFailure::REFUSED;
        // An aborted connection counts as RESET here although TABLE gives it a text of its own;
        // EPIPE has no entry in TABLE.
        case ECONNRESET: case 720064: case 730054: case EPIPE: case ECONNABORTED: case 730053:
            return ConnectionFailure::RESET;
        case APR_EOF:
            return ConnectionFailure::CLOSED;
        case APR_TIMEUP: case ETIMEDOUT: case 730060: case 720258: case EAGAIN:
            return ConnectionFailure::TIMED_OUT;
        // Also reached by statuses that TABLE does name, such as EHOSTUNREACH, ENETUNREACH and
        // EINPROGRESS.
        default:
            return ConnectionFailure::OTHER;
    }
}

}  // namespace util
