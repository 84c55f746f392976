// The message batches a reader hands to the handler workers while it walks one frame, held and
// posted when the frame ends as one command per worker: a worker wakes once a frame rather than
// once a package. Batches go to a worker in the order they were held, so the messages of one
// address space keep their order.
//
// Threads: opened, used and closed on one reader thread; openFor answers only that thread's.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "technology/zagent/base/CommandMessage.h"

namespace util {
class Log;
}
namespace zagent::base {
class MessageTarget;
}

namespace zagent::handler::threading {

class HandlerWorkerThread;

class FrameHandOver {
public:
    // Opens the hand-over of this thread for the batches of processor.
    FrameHandOver(base::MessageTarget* processor, util::Log* log);
    // Posts what is still held and closes.
    ~FrameHandOver();

    FrameHandOver(const FrameHandOver&) = delete;
    FrameHandOver& operator=(const FrameHandOver&) = delete;

    // The hand-over this thread has open for processor; null when there is none.
    static FrameHandOver* openFor(const base::MessageTarget* processor);

    // Takes the messages for worker until the next flush.
    template <class Iterator>
    void hold(HandlerWorkerThread* worker, Iterator first, Iterator last) {
        std::vector<base::CommandMessage*>& held = heldFor(worker);
        for (; first != last; ++first) held.push_back(*first);
    }
    // Posts one command per worker that holds messages. The messages of a command a worker
    // refuses leave the processor's pending count and are deleted; answers how many.
    size_t flush();
    size_t heldCount() const;

    // Posts messages to worker as one command. When the worker refuses it, the messages leave
    // processor's pending count and are deleted; answers whether the worker took them.
    static bool post(HandlerWorkerThread* worker, std::vector<base::CommandMessage*> messages,
                     base::MessageTarget* processor);

private:
    std::vector<base::CommandMessage*>& heldFor(HandlerWorkerThread* worker);

    base::MessageTarget* processor_;
    util::Log* log_;
    FrameHandOver* outer_;
    std::vector<std::pair<HandlerWorkerThread*, std::vector<base::CommandMessage*>>> held_;
};

}  // namespace zagent::handler::threading
