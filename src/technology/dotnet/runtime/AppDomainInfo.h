// One application domain as the profiler keeps it: the runtime's id, the domain's name (UTF-8)
// and the name made safe for performance-counter instance names.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::dotnet::runtime {

class AppDomainInfo {
public:
    // Null names are empty.
    AppDomainInfo(uint64_t id, const char* name, const char* counterName);
    AppDomainInfo(const AppDomainInfo& other) = default;
    AppDomainInfo& operator=(const AppDomainInfo& other) = default;
    virtual ~AppDomainInfo();

    uint64_t getId() const { return id_; }
    const util::String& getName() const { return name_; }
    const util::String& getCounterName() const { return counterName_; }

private:
    uint64_t id_;
    util::String name_;
    util::String counterName_;
};

}  // namespace technology::dotnet::runtime
