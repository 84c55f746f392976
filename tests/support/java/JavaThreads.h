// Facts about the embedded JVM's threads, and a bounded wait, for tests of components that run
// Java threads of their own. For tests only.
#pragma once

#include "support/base/Eventually.h"

namespace testsupport {

// The live Java threads of the embedded JVM named name; -1 when they cannot be listed.
int liveJavaThreadsNamed(const char* name);

}  // namespace testsupport
