#include "agent/thread/ThreadSuspender.h"

namespace agent {
namespace thread {

ThreadSuspender::~ThreadSuspender() = default;

}  // namespace thread
}  // namespace agent
