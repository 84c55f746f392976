// What the control pipe's runner does to the relay for the data collector's control messages.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace zagent::proxy {

class PellinControlSenderInterface {
public:
    virtual ~PellinControlSenderInterface() = default;

    // On the runner thread as it starts.
    virtual void onRunnerStarted() = 0;
    virtual void terminate() = 0;
    virtual void logClients() = 0;
    virtual void toggleSleepMode() = 0;
    virtual void setLogLevel(int32_t level) = 0;
    virtual void log(int32_t level, const char* format, va_list arguments) = 0;
    virtual void applySetting(const std::string& key, const std::string& value) = 0;
};

}  // namespace zagent::proxy
