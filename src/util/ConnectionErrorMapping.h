// The texts of the socket statuses a connection reports.
#pragma once

#include "util/ErrorMapping.h"

namespace util {

// Filled at construction. The C library's error numbers are this platform's (ECONNREFUSED,
// ETIMEDOUT, ...); the numbers from 720000 on are the other platform's system errors, which keep
// their texts so that statuses relayed from there read the same.
class ConnectionErrorMapping : public ErrorMapping {
public:
    ConnectionErrorMapping();
};

// What a failed connection's status says happened, for texts that name it.
enum class ConnectionFailure { REFUSED, RESET, CLOSED, TIMED_OUT, OTHER };
ConnectionFailure classifyConnectionFailure(int32_t status);

}  // namespace util
