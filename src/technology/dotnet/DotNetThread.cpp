/*
 * Gives neutral answers for thread queries: nothing is collected, the count is 0 and the thread
 * data is null.
 */
#include "technology/dotnet/DotNetThread.h"

namespace technology::dotnet {

void DotNetThread::collectThreads(void* /*context*/, bool /*flag*/) {}

int32_t DotNetThread::getThreadCount() { return 0; }

agent::thread::ThreadData* DotNetThread::getCurrentThreadData() { return nullptr; }

}  // namespace technology::dotnet
