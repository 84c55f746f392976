// The commands the remote agent queues to its handler worker threads.
#pragma once

#include <cstdint>
#include <string>

namespace util {
class Log;
}

namespace handler::threading::events {

class AbstractCommandEvent {
public:
    virtual ~AbstractCommandEvent() = default;
    virtual void execute() = 0;
};

// Writes one text to the agent's log at a level, on the worker thread that runs it. The text is
// written as it stands (never read as a format).
class LogCommandEvent : public AbstractCommandEvent {
public:
    LogCommandEvent(util::Log* log, std::string text, int32_t level)
        : log_(log), text_(std::move(text)), level_(level) {}
    void execute() override;

private:
    util::Log* log_;
    std::string text_;
    int32_t level_;
};

}  // namespace handler::threading::events
