// The pools of reusable collector attachments that the attachment messages fill: one pool per
// node type, each a util::Pool over its pooled attachment class. A pooled attachment knows the
// pool it came from while it is out of it; release gives it back there once (false for one
// outside any pool, or one already given back). A pool destroyed while some of its attachments
// are out leaves them without owner. The CICS and IMS pools start with 400 entries, the others
// with 50.
//
// Threads: a pool takes no lock; an address space's pools are used only while that address
// space's messages are processed, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "agent/Attachment.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "technology/zagent/protocol/osr/communication/ZosNodeAttachments.h"
#include "util/Factory.h"
#include "util/Pool.h"

namespace util {
class Log;
}

namespace zagent::protocol::osr::communication::pool {

class AbstractOSRAttachmentPool {
public:
    explicit AbstractOSRAttachmentPool(util::Log* log) : log_(log) {}
    virtual ~AbstractOSRAttachmentPool() = default;

    AbstractOSRAttachmentPool(const AbstractOSRAttachmentPool&) = delete;
    AbstractOSRAttachmentPool& operator=(const AbstractOSRAttachmentPool&) = delete;

    // Clears the attachment and keeps it for the next acquire; answers true. An attachment this
    // pool did not hand out (or one already given back) is refused: false, nothing kept.
    virtual bool release(agent::Attachment* attachment) = 0;
    // A cleared attachment whose owner is this pool.
    virtual agent::Attachment* acquire() = 0;
    util::Log* getLog() const { return log_; }

private:
    util::Log* log_;
};

template <typename T>
class OSRAttachmentPool;

// A collector attachment with the pool it belongs to.
template <typename Base>
class PooledAttachment : public Base {
public:
    AbstractOSRAttachmentPool* getOwner() const { return owner_; }
    void setOwner(AbstractOSRAttachmentPool* owner) { owner_ = owner; }
    // Back to the owning pool (true); false without one.
    bool release() override { return owner_ != nullptr && owner_->release(this); }

private:
    template <typename T>
    friend class OSRAttachmentPool;

    AbstractOSRAttachmentPool* owner_ = nullptr;
    // The owning pool's list of the attachments it has handed out.
    PooledAttachment* previousOut_ = nullptr;
    PooledAttachment* nextOut_ = nullptr;
};

template <typename T>
class OSRAttachmentFactory : public util::Factory<T> {
public:
    explicit OSRAttachmentFactory(util::Log* log) : log_(log) {}
    T* create() override { return new T(); }
    util::Log* getLog() const { return log_; }

private:
    util::Log* log_;
};

template <typename T>
class OSRAttachmentPool : public util::Pool<T>, public AbstractOSRAttachmentPool {
public:
    static constexpr uint32_t DEFAULT_CAPACITY = 50;

    OSRAttachmentPool(util::Log* log, uint32_t initialCapacity = DEFAULT_CAPACITY)
        : util::Pool<T>(initialCapacity, new OSRAttachmentFactory<T>(log)), AbstractOSRAttachmentPool(log) {}
    // The attachments still out lose their owner: their release then answers false, and their
    // holders delete them as attachments that are not pooled.
    ~OSRAttachmentPool() override {
        std::lock_guard<std::mutex> lock(mutex_);
        while (firstOut_ != nullptr) {
            T* out = firstOut_;
            unlink(out);
            out->setOwner(nullptr);
        }
    }

    // Acquire and release may come from different threads (an address space's reader or worker,
    // and the sender of the path that holds the attachment).
    T* acquire() override {
        std::lock_guard<std::mutex> lock(mutex_);
        T* attachment = util::Pool<T>::acquire();
        attachment->reset();
        attachment->setOwner(this);
        attachment->previousOut_ = nullptr;
        attachment->nextOut_ = firstOut_;
        if (firstOut_ != nullptr) firstOut_->previousOut_ = attachment;
        firstOut_ = attachment;
        return attachment;
    }

    bool release(agent::Attachment* attachment) override {
        // The agent's attachment type knows no pool class: only this pool's own is taken back.
        T* pooled = dynamic_cast<T*>(attachment);
        if (pooled == nullptr) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (pooled->getOwner() != this) return false;
        unlink(pooled);
        pooled->setOwner(nullptr);
        pooled->reset();
        util::Pool<T>::release(pooled);
        return true;
    }
    // The attachments handed out and not given back.
    size_t getOutstandingCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (T* out = firstOut_; out != nullptr; out = static_cast<T*>(out->nextOut_)) ++count;
        return count;
    }

private:
    void unlink(T* out) {
        T* previous = static_cast<T*>(out->previousOut_);
        T* next = static_cast<T*>(out->nextOut_);
        if (previous != nullptr) {
            previous->nextOut_ = next;
        } else {
            firstOut_ = next;
        }
        if (next != nullptr) next->previousOut_ = previous;
        out->previousOut_ = out->nextOut_ = nullptr;
    }

    std::mutex mutex_;
    T* firstOut_ = nullptr;
};

// The initial capacity of the CICS and IMS regions' pools.
constexpr uint32_t REGION_POOL_CAPACITY = 400;

using MessagingNodePooledAttachment = PooledAttachment<agent::MessagingNodeExitAttachment>;
using SQLNodePooledAttachment = PooledAttachment<agent::SQLNodeAttachment>;
using StaticSQLNodePooledAttachment = PooledAttachment<agent::SQLNodeAttachment>;
using ConnectionPoolNodePooledAttachment = PooledAttachment<agent::ConnectionPoolAttachment>;
using DLIDatabaseNodePooledAttachment = PooledAttachment<protocol::osr::communication::DLIDatabaseNodeAttachment>;
using CicsTransactionNodePooledAttachment = PooledAttachment<protocol::osr::communication::CicsTransactionNodeAttachment>;
using ImsTransactionNodePooledAttachment = PooledAttachment<protocol::osr::communication::ImsTransactionNodeAttachment>;
using ImsTransactionExecutionNodePooledAttachment = PooledAttachment<protocol::osr::communication::ImsTransactionExecutionNode63Attachment>;

class MessagingNodeAttachmentPool : public OSRAttachmentPool<MessagingNodePooledAttachment> {
public:
    using OSRAttachmentPool::OSRAttachmentPool;
};
class SqlNodeAttachmentPool : public OSRAttachmentPool<SQLNodePooledAttachment> {
public:
    using OSRAttachmentPool::OSRAttachmentPool;
};
class StaticSqlNodeAttachmentPool : public OSRAttachmentPool<StaticSQLNodePooledAttachment> {
public:
    using OSRAttachmentPool::OSRAttachmentPool;
};
class ConnectionPoolNodeAttachmentPool : public OSRAttachmentPool<ConnectionPoolNodePooledAttachment> {
public:
    using OSRAttachmentPool::OSRAttachmentPool;
};
class DLIDatabaseNodeAttachmentPool : public OSRAttachmentPool<DLIDatabaseNodePooledAttachment> {
public:
    using OSRAttachmentPool::OSRAttachmentPool;
};
class CicsTransactionNodeAttachmentPool : public OSRAttachmentPool<CicsTransactionNodePooledAttachment> {
public:
    explicit CicsTransactionNodeAttachmentPool(util::Log* log, uint32_t initialCapacity = REGION_POOL_CAPACITY)
        : OSRAttachmentPool(log, initialCapacity) {}
};
class ImsTransactionNodeAttachmentPool : public OSRAttachmentPool<ImsTransactionNodePooledAttachment> {
public:
    explicit ImsTransactionNodeAttachmentPool(util::Log* log, uint32_t initialCapacity = REGION_POOL_CAPACITY)
        : OSRAttachmentPool(log, initialCapacity) {}
};
class ImsTransactionExecutionNodeAttachmentPool : public OSRAttachmentPool<ImsTransactionExecutionNodePooledAttachment> {
public:
    explicit ImsTransactionExecutionNodeAttachmentPool(util::Log* log, uint32_t initialCapacity = REGION_POOL_CAPACITY)
        : OSRAttachmentPool(log, initialCapacity) {}
};

}  // namespace zagent::protocol::osr::communication::pool
