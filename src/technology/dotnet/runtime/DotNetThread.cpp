/*
 * Stubs out the thread interface: collecting does nothing, the count is 0 and the current thread's
 * record is null.
 */
#include "technology/dotnet/runtime/DotNetThread.h"

namespace technology::dotnet::runtime {

void DotNetThread::collectThreads(void* /*context*/, bool /*flag*/) {}

int32_t DotNetThread::getThreadCount() { return 0; }

agent::thread::ThreadData* DotNetThread::getCurrentThreadData() { return nullptr; }

}  // namespace technology::dotnet::runtime
