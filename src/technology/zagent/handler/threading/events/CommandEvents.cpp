/*
 * Carries out log, message and reap commands on the worker thread that took them. A message
 * command registers with its processor when built and leaves once, after running or on deletion,
 * whichever comes first.
 */
#include "technology/zagent/handler/threading/events/CommandEvents.h"

#include <apr_time.h>

#include "technology/zagent/base/CommandMessage.h"
#include "technology/zagent/base/MessageTarget.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "util/Log.h"

namespace zagent::handler::threading::events {

void LogCommandEvent::execute() { util::Log::logAt(log_, level_, "%s", text_.c_str()); }

MessageListCommandEvent::MessageListCommandEvent(std::vector<base::CommandMessage*> messages,
                                                 base::MessageTarget* processor)
    : messages_(std::move(messages)),
      processor_(processor),
      inFlight_(processor == nullptr ? nullptr : processor->enterCommand()) {}

MessageListCommandEvent::~MessageListCommandEvent() {
    // After a full run the list is empty. After a run cut short by an exception the finished
    // entries are null, and only the rest is freed here.
    for (base::CommandMessage* message : messages_) delete message;
    leaveProcessor();
}

// Called by execute and again by the destructor; the move empties inFlight_, so the second call
// does nothing.
void MessageListCommandEvent::leaveProcessor() {
    processor_ = nullptr;
    // Last: the processor may be freed as soon as its count reaches zero.
    if (std::shared_ptr<base::CommandsInFlight> inFlight = std::move(inFlight_)) inFlight->leave();
}

void MessageListCommandEvent::execute() {
    for (base::CommandMessage*& message : messages_) {
        if (processor_ != nullptr) {
            if (processor_->accepts(nullptr)) processor_->handleMessage(message);
            // Last: once nothing is pending, the processor's owner may delete it.
            processor_->removePending();
        }
        delete message;
        // Written through the reference into the list, so the destructor cannot delete this
        // message twice.
        message = nullptr;
    }
    messages_.clear();
    leaveProcessor();
}

void ReapCommandEvent::execute() {
    if (worker_ != nullptr) worker_->reapAll(apr_time_now());
}

}  // namespace zagent::handler::threading::events
