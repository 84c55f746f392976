/* The Java virtual machine's entries of the agent core library libqvagentcore.so: a JVM loads the
   core directly with -agentpath:<libqvagentcore.so>=<options>, attaches it late with
   jcmd <pid> JVMTI.agent_load, or reaches it through the bootstrap library (qvbootstrap.h), which
   forwards to these same names. A Java 1.4 virtual machine loads it with -Xrun and enters
   JVM_OnLoad. */
#ifndef QVJAVAAGENT_H
#define QVJAVAAGENT_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the JVMTI agent with the option string (key=value items separated by ","): 0 on success
   and for an agent already loaded, -1 on failure. */
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
/* Late attach: the load, then the virtual machine's start, initialisation and thread-start
   events replayed on the calling thread. 0 on success; -1 when an agent exists or on failure. */
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);
/* Waits for the agent-starter thread; releases nothing else. */
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);

/* Loads the JVMPI agent with the option string: 0 on success and for an agent already loaded,
   -1 on failure (also when the virtual machine offers no JVMPI interface, which is then said on
   standard error). */
JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
