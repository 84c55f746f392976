/* The COM exports of libqvagentcore.so, through which a .NET runtime (directly, or through the
   bootstrap library) loads the profiler as an in-process server: the class factory for the
   profiler's class, and the server's registration. Results are HRESULTs: 0 (S_OK) on success,
   negative on failure. The runtime calls them on its start-up thread. */
#ifndef QVDOTNETAGENT_H
#define QVDOTNETAGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A class or interface identifier (16 bytes). */
typedef struct QvGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QvGuid;

/* The profiler's class identifier {5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}. */
#define QV_PROFILER_CLSID_INIT {0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x95}}

/* The class factory for clsid, as the interface riid, in *ppv (null on failure):
   CLASS_E_CLASSNOTAVAILABLE (0x80040111) for any class but the profiler's, E_NOINTERFACE
   (0x80004002) for an interface the factory does not have. The caller holds the only reference. */
int32_t DllGetClassObject(const QvGuid* rclsid, const QvGuid* riid, void** ppv);
/* Always S_OK. */
int32_t DllCanUnloadNow(void);
/* Writes the server's five registry keys (removing earlier ones first): S_OK when all five were
   created, else E_UNEXPECTED (0x8000FFFF). The registry lies under QV_REGISTRY_DIR. */
int32_t DllRegisterServer(void);
/* Removes the five keys: S_OK when all five were deleted, else E_UNEXPECTED. */
int32_t DllUnregisterServer(void);

/* The library's process and thread notifications. The library raises them itself: process attach
   when it is loaded, process detach when it is unloaded. When the process ends, the library only
   marks the process as terminating: the agent's threads still run then, so the profiler and the
   portable runtime are left as they are. A host (or a test) may raise them explicitly; a process
   detach with a non-null reserved argument means the process is terminating (the profiler is then
   deleted without its shut-down). Always returns 1. */
#define QV_DLL_PROCESS_DETACH 0
#define QV_DLL_PROCESS_ATTACH 1
#define QV_DLL_THREAD_ATTACH 2
#define QV_DLL_THREAD_DETACH 3
int32_t DllMain(void* module, uint32_t reason, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
