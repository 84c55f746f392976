/* The entries of the bootstrap library libqvagent.so that a monitored runtime calls: the Java
   virtual machine's agent entries (JVMTI and JVMPI), the message broker's user-exit entries and
   the PHP extension entry.
   The native kit's entries are in qvnxi.h, the host agent service's in qvhostagent.h and the
   hand-over exports in qvhandover.h. */
#ifndef QVBOOTSTRAP_H
#define QVBOOTSTRAP_H

#include <jni.h>
#include <qvhostagent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* JVMTI: load (-agentpath) and late attach forward to the Java agent library with the option
   string; unload forwards and tears the bootstrap down. 0 on success. */
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);

/* JVMPI (-Xrun): loads the Java agent library only when its options ask for JVMPI. */
JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

/* Message broker user exits: load the broker agent library once and forward; terminate forwards
   and unloads it. */
void bipInitializeUserExits(void);
void bipTerminateUserExits(void);

/* PHP extension: the module record of the PHP agent library built for the running engine,
   which it loads; a record no engine accepts (named "qvphpagent (bootstrap failed, see qvagent
   log for details)") when there is no usable engine or agent library. The record is the engine's
   module entry; C++ names it as the agents declare it (platform/host/Zend5.h). */
#ifdef __cplusplus
}
namespace platform::host::zend {
struct zend_module_entry;
}
extern "C" {
platform::host::zend::zend_module_entry* get_module(void);
#else
struct zend_module_entry* get_module(void);
#endif

/* The mainframe remote agent's service: obtains its library from the remote agent (or the
   storage) and forwards; null when it cannot be loaded. The release forwards and unloads it.
   These two are linked into the launcher program, whose host calls them directly; the bootstrap
   library does not export them (the remote agent library's exports of the same names are its own
   service). */
AgentService* getZAgentService(int32_t argc, char** argv);
void releaseZAgentService(AgentService* service);

#ifdef __cplusplus
}
#endif

#endif
