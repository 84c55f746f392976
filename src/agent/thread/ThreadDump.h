// The thread-dump driver: walks a technology's Thread implementation over a connected
// thread-dump channel client. The technology agent's createThreadDump calls it (through
// BaseAgent::writeThreadDump) on the thread that executes the collector's command.
#pragma once

namespace agent {

class BaseAgent;

namespace thread {

class Thread;
class ThreadDumpClient;

class ThreadDump {
public:
    // Dump start, a thread record and stack trace per collected thread, the monitors and the
    // dump end, between collectThreads (context, flag) and releaseThreads. Never throws: a
    // failing step is logged at warning ("Thread::createThreadDump(): %s") and ends the dump
    // without its end record; releaseThreads runs on every path, once. Nothing without thread.
    static void write(BaseAgent& agent, void* context, ThreadDumpClient& client, Thread* thread, bool flag);
};

}  // namespace thread
}  // namespace agent
