/*
 * Gathers the message batches of one frame per worker and posts each worker's share as a single
 * command. The open hand-overs of a thread form a chain headed by a thread-local pointer, so code
 * deeper in the parse can find the one for its processor without being passed it. Held messages
 * belong to this object until a flush moves them into a command, which then deletes them.
 */
#include "technology/zagent/handler/threading/FrameHandOver.h"

#include <exception>
#include <memory>

#include "technology/zagent/base/MessageTarget.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "util/Log.h"

namespace zagent::handler::threading {

namespace {
thread_local FrameHandOver* openHandOver = nullptr;
}

FrameHandOver::FrameHandOver(base::MessageTarget* processor, util::Log* log)
    : processor_(processor), log_(log), outer_(openHandOver) {
    openHandOver = this;
}

FrameHandOver::~FrameHandOver() {
    // Leaves the chain before posting. Hand-overs must close in the reverse order of opening, or
    // the head would point at a closed one.
    openHandOver = outer_;
    try {
        flush();
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::WARNING, "The messages of a frame could not be handed over: %s", e.what());
    }
    // What flush could not hand over is freed here, each message counted off once.
    for (auto& [worker, messages] : held_) {
        for (base::CommandMessage* message : messages) {
            delete message;
            if (processor_ != nullptr) processor_->removePending();
        }
    }
}

FrameHandOver* FrameHandOver::openFor(const base::MessageTarget* processor) {
    // Walks from the innermost outwards, so of two open for one processor the later one answers.
    for (FrameHandOver* open = openHandOver; open != nullptr; open = open->outer_) {
        if (open->processor_ == processor) return open;
    }
    return nullptr;
}

std::vector<base::CommandMessage*>& FrameHandOver::heldFor(HandlerWorkerThread* worker) {
    for (auto& [held, messages] : held_) {
        if (held == worker) return messages;
    }
    // May move the existing pairs, so a reference returned earlier is not to be kept across a call
    // for a new worker.
    held_.emplace_back(worker, std::vector<base::CommandMessage*>());
    return held_.back().second;
}

size_t FrameHandOver::heldCount() const {
    size_t count = 0;
    for (const auto& entry : held_) count += entry.second.size();
    return count;
}

bool FrameHandOver::post(HandlerWorkerThread* worker, std::vector<base::CommandMessage*> messages,
                         base::MessageTarget* processor) {
    // Taken before the move below empties the vector.
    const size_t count = messages.size();
    std::unique_ptr<events::MessageListCommandEvent> command(
        new events::MessageListCommandEvent(std::move(messages), processor));
    if (worker != nullptr && worker->post(command.get())) {
        // The worker may already have run and deleted the command, so the pointer is given up
        // unread.
        command.release();
        return true;
    }
    // The command deletes its messages; each leaves the pending count here.
    if (processor != nullptr) {
        for (size_t i = 0; i < count; ++i) processor->removePending();
    }
    return false;
}

size_t FrameHandOver::flush() {
    size_t dropped = 0;
    for (auto& [worker, messages] : held_) {
        if (messages.empty()) continue;
        const size_t count = messages.size();
        std::vector<base::CommandMessage*> batch;
        // Leaves an empty list behind, so the destructor cannot delete messages that a command
        // owns by then.
        batch.swap(messages);
        if (!post(worker, std::move(batch), processor_)) dropped += count;
    }
    if (dropped != 0) {
        util::Log::logAt(log_, util::Log::WARNING, "The handler thread refused %i messages; they are dropped.",
                         static_cast<int>(dropped));
    }
    return dropped;
}

}  // namespace zagent::handler::threading
