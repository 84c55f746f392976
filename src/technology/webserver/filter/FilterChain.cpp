/*
 * Keeps the stages in a singly linked list, appended at the tail and run, described and deleted
 * from the head.
 */
#include "technology/webserver/filter/FilterChain.h"

#include "util/SingleList.h"

namespace technology::ws::filter {

void FilterChain::append(std::unique_ptr<DataStreamFilter> stage) {
    if (stage == nullptr) return;
    stage->next = nullptr;
    util::appendToSingleList(head_, stage.release());
}

void FilterChain::clear() {
    while (head_ != nullptr) {
        // The successor is read first, because the stage holding the pointer is gone after the
        // delete.
        DataStreamFilter* following = head_->next;
        delete head_;
        head_ = following;
    }
}

util::String FilterChain::describe() const {
    util::String text;
    for (DataStreamFilter* stage = head_; stage != nullptr; stage = stage->next) {
        if (stage != head_) text.append('-');
        text.append(stage->describe());
    }
    return text;
}

}  // namespace technology::ws::filter
