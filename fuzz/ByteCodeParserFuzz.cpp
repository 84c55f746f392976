// The class-file parser over arbitrary bytes, as class files arrive from the JVM and from the
// collector: through the validating entry and through the raw reader (whose out-of-range reads
// escape as util::OutOfRangeException), with dynamic invocation allowed or refused. The input
// is copied into a buffer of exactly its size, so any read past it is reported.
#include <cstdint>
#include <cstring>
#include <memory>

#include <sanitizer/lsan_interface.h>

#include "agent/DebugFlags.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "util/Exceptions.h"

namespace {

// Made at the first call, never deleted.
technology::java::JavaAgent& javaAgent() {
    static technology::java::JavaAgent* agent = [] {
        auto* made = new technology::java::JavaAgent();
        made->setJavaConfiguration(new technology::java::JavaConfiguration(
            fuzz::FuzzAgent::instance().getLog(), "qvagentcore", made));
        return made;
    }();
    return *agent;
}

}  // namespace

// The agent lives for the whole run; its tables hang off pool memory, which the leak checker
// does not scan, so their entries are made with it disabled.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::rootPool();
    __lsan::ScopedDisabler lasting;
    javaAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 16)) return 0;
    technology::java::JavaAgent& agent = javaAgent();
    const uint8_t plan = data[0];
    agent.getJavaConfiguration()->getDebugFlags()->debugAllowJava8Native.set((plan & 1) != 0);
    const int32_t length = static_cast<int32_t>(size - 1);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(bytes.get(), data + 1, static_cast<size_t>(length));

    technology::java::ByteCodeParser parser(fuzz::FuzzAgent::instance().getLog());
    if ((plan & 2) != 0) {
        try {
            parser.parseClassFile(length > 0 ? bytes.get() : nullptr, length);
        } catch (const util::OutOfRangeException&) {
        }
    } else {
        parser.parse(length > 0 ? bytes.get() : nullptr, length, &agent);
    }
    // Whatever was read stays readable.
    size_t total = parser.getClassName().length() + parser.getSuperClassName().length();
    for (int32_t i = 0; i < parser.getInterfaceCount(); ++i) total += parser.getInterfaceName(i).length();
    (void)total;
    (void)parser.getErrorMessage().c_str();
    return 0;
}
