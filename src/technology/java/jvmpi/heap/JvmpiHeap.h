// The base of the JVMPI heap dumps. Under JVMPI the heap is handed over only inside the
// requested heap-dump event, as a level-0 dump valid only while the event is handled; the dump
// therefore runs there (HeapDump), on the requesting thread, with "AgentDataLock" held and
// "AgentThreadLock" held for writing, and fetches each object's contents with nested requests.
//
// Ending a dump early ("giving up" with a code): the heap connects its client and, when that
// succeeds, sends the abort record with the code, then deletes the client. Aborting with a code
// (abortDump) sends the abort record over the client, connecting a new one when there is none or
// when a failed record has cut the connection, so that the collector still learns the code.
//
// No exception leaves HeapDump (it runs inside the machine's event): out of memory there is kept
// as ABORT_OUT_OF_MEMORY (getAbortCode) for the agent's dump operation, which reports it once the
// heap-dump request has returned; the extended dump also keeps any other exception, as
// ABORT_REQUEST_FAILED, and the operation then aborts the dump with the code kept.
//
// Threads: the dumping thread only.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>

#include "platform/host/Jvmpi.h"
#include "technology/java/JavaHeap.h"

namespace technology::java::jvmpi {

class JvmpiAgent;

namespace thread {
class JvmpiThreadSuspender;
}

namespace heap {

class JvmpiHeap : public technology::java::JavaHeap {
public:
    // Abort codes.
    static constexpr int32_t ABORT_START_FAILED = 1;
    static constexpr int32_t ABORT_OUT_OF_MEMORY = 2;
    static constexpr int32_t ABORT_SUSPEND_FAILED = 4;
    static constexpr int32_t ABORT_NO_DUMP = 5;
    static constexpr int32_t ABORT_REQUEST_FAILED = 6;

    // None is owned; all outlive the heap. jvmpi may be null (the dump then gives up with 5).
    JvmpiHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi);
    ~JvmpiHeap() override;

    // The level-0 dump from begin to end, inside the heap-dump event.
    virtual void HeapDump(char* begin, char* end) = 0;
    // One object-dump record inside a nested object-dump event; its element-dump result. Only the
    // extended dump asks for object dumps: 0 here.
    virtual int32_t HeapElementDump(const char* data, jint length);

    // Sends the abort record with code, over a new connection when the client has none.
    void abortDump(int32_t code);

    platform::host::jvmpi::Interface* getJvmpi() const { return jvmpi_; }
    JvmpiAgent* getJvmpiAgent() const { return agent_; }

protected:
    // Connects, sends the abort record with code when connected, deletes the client.
    void giveUp(int32_t code);
    // The checks before a dump of the heap name: an interface, a begin and an end (else the
    // warning "<name>::HeapDump(): Could not get Memory Dump. ... pointer is NULL") and a block
    // of whole records; a failure gives up with ABORT_NO_DUMP and answers false.
    bool isDumpUsable(const char* name, char* begin, char* end);
    // The other Java threads suspended (dump filter, suspension allowed); destroying the
    // suspender resumes them. A failure is logged ("<name>::HeapDump(): <text>"), gives up with
    // ABORT_SUSPEND_FAILED and answers null. Out of memory is not a suspension failure: it is
    // thrown on.
    std::unique_ptr<thread::JvmpiThreadSuspender> suspendOrGiveUp(const char* name);
    // The end of a dump that went through: the end record with the memory values of this moment,
    // the client deleted, then "Finished Heapdump" at info.
    void finishDump();
    // The client's last error text.
    util::String lastErrorText() const;

private:
    JvmpiAgent* agent_;
    platform::host::jvmpi::Interface* jvmpi_;
};

}  // namespace heap
}  // namespace technology::java::jvmpi
