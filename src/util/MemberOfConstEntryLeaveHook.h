// A scoped holder that calls one member function of an object when it is made and another when
// it ends (for example lock and unlock of a channel).
#pragma once

#include <exception>

namespace util {

// T's entry and leave members take no arguments. The object is not owned and outlives the
// holder. Virtual members dispatch to the object's own overrides. The leave call never lets an
// exception escape the destructor.
template <typename T>
class MemberOfConstEntryLeaveHook {
public:
    using Member = void (T::*)();

    MemberOfConstEntryLeaveHook(T* object, Member entry, Member leave)
        : object_(object), leave_(leave) {
        (object_->*entry)();
        entered_ = true;
    }

    ~MemberOfConstEntryLeaveHook() { leave(); }

    // Calls the leave member early; later calls and the destructor do nothing.
    void leave() {
        if (!entered_) return;
        entered_ = false;
        try {
            (object_->*leave_)();
        } catch (const std::exception&) {
        }
    }

    MemberOfConstEntryLeaveHook(const MemberOfConstEntryLeaveHook&) = delete;
    MemberOfConstEntryLeaveHook& operator=(const MemberOfConstEntryLeaveHook&) = delete;

private:
    T* const object_;
    const Member leave_;
    bool entered_ = false;
};

}  // namespace util
