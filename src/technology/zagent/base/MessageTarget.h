// The processor that took a message, as the holders of its messages see it: an address space's
// pending list, and a batch of them on a handler worker thread; and the handler commands that name
// it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zagent::base {

class CommandMessage;
class ZEventType;

// The handler commands that name a processor and have not finished yet (run, or deleted unrun).
// The commands hold it with the processor, so the last of them may leave after the processor is
// gone. Threads: any.
class CommandsInFlight {
public:
    void enter();
    void leave();
    // True once none is in flight; false when micros passed first.
    bool awaitNone(int64_t micros);
    int32_t count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int32_t count_ = 0;
};

// The processor that took messages: whether it still handles messages, the handling of one, the
// post of a batch of them to the handler worker thread of their address space, its count of the
// messages it took that are not handled yet (each leaves it once, handled or dropped), and the
// count of the commands that name it.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual bool accepts(const base::ZEventType* event) = 0;
    virtual void handleMessage(base::CommandMessage* message) = 0;
    // Takes the messages of batch for the worker thread (an address space's handler thread) when it
    // answers true. Else those still in batch stay the caller's: a worker that refused them took
    // them (deleted, counted off) and left batch empty.
    virtual bool postMessages(void* thread, std::vector<CommandMessage*>& batch) = 0;
    virtual void removePending() = 0;
    // Counts a command that names the processor; the command keeps the answer and leaves it once
    // it ran or was deleted unrun.
    virtual std::shared_ptr<CommandsInFlight> enterCommand() = 0;
};

}  // namespace zagent::base
