/*
 * Fills one application domain's record from the runtime's id and two names given at construction.
 */
#include "technology/dotnet/runtime/AppDomainInfo.h"

namespace technology::dotnet::runtime {

AppDomainInfo::AppDomainInfo(uint64_t id, const char* name, const char* counterName)
    : id_(id), name_(name), counterName_(counterName) {}

AppDomainInfo::~AppDomainInfo() = default;

}  // namespace technology::dotnet::runtime
