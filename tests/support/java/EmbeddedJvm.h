// The test program's Java virtual machine: the machine's JDK embedded through JNI_CreateJavaVM
// (libjvm.so opened at run time), created at the first use with the Java test fixtures
// (tests/fixtures/java, compiled by the build) on its class path, and kept for the life of the
// process: a process can create only one JVM.
//
// Tests call it from the main thread (the JVM's creating thread). Under AddressSanitizer the
// programs run with handle_segv=0, allow_user_segv_handler=1 and detect_leaks=0 (set by
// tests/CMakeLists.txt): the JVM handles its own SIGSEGV.
#pragma once

#include <jni.h>

#include <string>

namespace testsupport {

class EmbeddedJvm {
public:
    // The JVM; null when it could not be created (error() says why).
    static JavaVM* vm();
    // The JVM, created (when this is the first use) with the Java-side agent classes that the
    // collector stand-in serves on its class path too; a program that wants them asks for the
    // JVM only this way.
    static JavaVM* vmWithAgentClasses();
    // The main thread's environment; null as vm().
    static JNIEnv* env();
    static const std::string& error();
    // Where the build puts the compiled fixtures (".class" files under their package folders).
    static std::string fixtureDirectory();
    // Where the build puts the Java-side agent classes.
    static std::string agentClassDirectory();
    // Defines the Java-side agent classes of the build (build/agentclasses) in the bootstrap
    // loader, as the agent does with those the collector sends (a class whose superclass comes
    // later is defined in a later pass), and registers the natives' tables on them. Once per
    // process; empty on success, else what failed.
    static const std::string& installAgentClasses();
};

}  // namespace testsupport
