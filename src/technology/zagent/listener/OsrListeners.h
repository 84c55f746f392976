// The listeners over the mainframe's shared-memory transports: the data space of the data
// collector's transaction buffers and its shared memory objects (optionally zIIP-enabled). Their
// transports never connect on this platform: the data-space listener disables itself when it is
// initialized, the memory-object listeners log that they are not supported and close; each says
// so in the log and the agent goes on with its other listeners. The sleep mode and the socket
// registration the relay's tasks call still keep their state.
//
// Threads: read on the listener's thread; toggleSleepMode, disableSleepMode and registerSocket on
// the relay's threads, under "sleepModeMutex" and "socketRegistrationMutex".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "technology/zagent/listener/Listener.h"

namespace zagent::model {
class DataSpaceConnection;
class MemoryObjectConnection;
}

namespace zagent::listener {

class OsrListener : public Listener {
public:
    using Listener::Listener;
};

class DataSpaceListener : public OsrListener {
public:
    static constexpr uint32_t READ_SIZE = 0x800000;
    static constexpr int32_t OPTION = 0x4000;

    explicit DataSpaceListener(ListenerHost& host) : OsrListener(host) {}
    // Without a connected data space: the severe line and close.
    void initialize() override;
    // 0 unless enabled with a connected data space (never here).
    int64_t read() override;
    bool isDataSpaceListener() const override { return true; }
};

class InstrumentationDataSpaceListener : public DataSpaceListener {
public:
    using DataSpaceListener::DataSpaceListener;
    util::String getName() const override { return util::String("PellinAgent Dataspace Listener"); }
};

class OffPlatformDataSpaceListener : public DataSpaceListener {
public:
    using DataSpaceListener::DataSpaceListener;
    util::String getName() const override { return util::String("Pellin Dataspace Listener"); }
};

class AbstractMemoryObjectListener : public OsrListener {
public:
    static constexpr int32_t OPTION = 0x4000;

    explicit AbstractMemoryObjectListener(ListenerHost& host);
    // "Memory Object listener is not supported for non-zOS platforms." and close.
    void initialize() override;
    int64_t read() override;
    bool isMemoryObjectListener() const override { return true; }
    // No memory object here: -1.
    int64_t sendToSharedMemoryObject(const uint8_t* /*bytes*/, uint32_t /*length*/) { return -1; }
    int64_t closeZiipSocket() { return -1; }
};

class MemoryObjectListener : public AbstractMemoryObjectListener {
public:
    using AbstractMemoryObjectListener::AbstractMemoryObjectListener;
    void toggleSleepMode();
    void disableSleepMode();
    bool isSleeping();

private:
    std::mutex sleepModeMutex_;  // "sleepModeMutex"
    std::condition_variable wakeUp_;
    bool sleepMode_ = false;
};

class InstrumentationMemoryObjectListener : public MemoryObjectListener {
public:
    using MemoryObjectListener::MemoryObjectListener;
    util::String getName() const override { return util::String("PellinAgent SMO Listener"); }
};

class OffPlatformMemoryObjectListener : public MemoryObjectListener {
public:
    using MemoryObjectListener::MemoryObjectListener;
    util::String getName() const override { return util::String("Pellin SMO Listener"); }
};

class ZIIPMemoryObjectListener : public AbstractMemoryObjectListener {
public:
    static constexpr int32_t REGISTRATION_WAITS = 10;

    // client: the relay's connection to the remote agent, not owned.
    ZIIPMemoryObjectListener(ListenerHost& host, void* client);
    ~ZIIPMemoryObjectListener() override;

    int64_t read() override;
    void close() override;
    // Stores the socket and, once the previous one is released (waiting up to 10 s), marks it
    // registered and wakes the reader.
    void registerSocket(int32_t socket);
    bool isSocketRegistered();
    int32_t getRegisteredSocket();
    void* getClient() const { return client_; }
    // Test seam: the one-second wait between the looks at the registration.
    void setWait(std::function<void()> wait) { wait_ = std::move(wait); }

private:
    std::mutex socketRegistrationMutex_;  // "socketRegistrationMutex"
    std::condition_variable registration_;
    int32_t socket_ = 0;
    bool registered_ = false;
    std::unique_ptr<model::MemoryObjectConnection> second_;
    void* client_;
    std::function<void()> wait_;
};

class OffPlatformZIIPMemoryObjectListener : public ZIIPMemoryObjectListener {
public:
    using ZIIPMemoryObjectListener::ZIIPMemoryObjectListener;
    util::String getName() const override { return util::String("zIIP-Enabled SMO Listener"); }
};

}  // namespace zagent::listener
