// The commands the remote agent queues to its handler worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
}
namespace zagent::base {
class CommandMessage;
class CommandsInFlight;
class MessageTarget;
}
namespace zagent::handler::threading {
class HandlerWorkerThread;
}  // namespace zagent::handler::threading

namespace zagent::handler::threading::events {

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

// A batch of messages of the address spaces one worker serves, each address space's in its order,
// and the processor that handles them (not owned). The event owns the messages: each is deleted
// once handled (or not handled, when the processor no longer accepts messages), and the ones left
// when the event is deleted unrun go with it. From
// its construction until it ran or was deleted the event counts among the processor's commands
// in flight; it touches the processor no more once it left them.
class MessageListCommandEvent : public AbstractCommandEvent {
public:
    MessageListCommandEvent(std::vector<base::CommandMessage*> messages, base::MessageTarget* processor);
    ~MessageListCommandEvent() override;
    void execute() override;
    size_t size() const { return messages_.size(); }

private:
    void leaveProcessor();

    std::vector<base::CommandMessage*> messages_;
    base::MessageTarget* processor_;
    std::shared_ptr<base::CommandsInFlight> inFlight_;
};

// Reaps the address spaces a handler worker serves, on that worker's thread.
class ReapCommandEvent : public AbstractCommandEvent {
public:
    explicit ReapCommandEvent(HandlerWorkerThread* worker) : worker_(worker) {}
    void execute() override;

private:
    HandlerWorkerThread* worker_;
};

}  // namespace zagent::handler::threading::events
