/* A stand-in agent library for the bootstrap's tests: its hand-over exports, Java entries and
 * service entries (host agent, web-server master) append one line per call to the file named by
 * QV_STUB_RECORD, in the order they are called.
 * Agent_OnLoad and Agent_OnAttach return 0 (JNI_OK); the COM entries answer STUB_CLASS_OBJECT and
 * S_FALSE, so that a caller sees the answer came from here. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define STUB_EXPORT __attribute__((visibility("default")))

static void record(const char* format, const char* text, long long number) {
    const char* path = getenv("QV_STUB_RECORD");
    if (path == NULL) return;
    FILE* file = fopen(path, "a");
    if (file == NULL) return;
    if (text != NULL) {
        fprintf(file, format, text);
    } else {
        fprintf(file, format, number);
    }
    fputc('\n', file);
    fclose(file);
}

STUB_EXPORT void setBootstrapped(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    char text[64];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", major, minor, revision, build);
    record("setBootstrapped %s", text, 0);
}

STUB_EXPORT void setAgentCorePath(const char* path) { record("setAgentCorePath %s", path != NULL ? path : "(null)", 0); }

STUB_EXPORT void setWaitConsumed(int64_t micros) { record("setWaitConsumed %lld", NULL, (long long)micros); }

STUB_EXPORT int Agent_OnLoad(void* vm, char* options, void* reserved) {
    (void)vm;
    (void)reserved;
    record("Agent_OnLoad %s", options != NULL ? options : "(null)", 0);
    return 0;
}

STUB_EXPORT int Agent_OnAttach(void* vm, char* options, void* reserved) {
    (void)vm;
    (void)reserved;
    record("Agent_OnAttach %s", options != NULL ? options : "(null)", 0);
    return 0;
}

STUB_EXPORT void Agent_OnUnload(void* vm) {
    (void)vm;
    record("Agent_OnUnload%s", "", 0);
}

STUB_EXPORT int JVM_OnLoad(void* vm, char* options, void* reserved) {
    (void)vm;
    (void)reserved;
    record("JVM_OnLoad %s", options != NULL ? options : "(null)", 0);
    return 0;
}

/* The host-agent service record: start, run and stop operations (stop is recorded). */
typedef struct StubService {
    void* context;
    int (*start)(void*);
    int32_t (*run)(void*);
    int (*stop)(void*);
} StubService;

static int stub_start(void* context) {
    (void)context;
    return 1;
}
static int32_t stub_run(void* context) {
    (void)context;
    return 0;
}
static int stub_stop(void* context) {
    (void)context;
    record("stop%s", "", 0);
    return 1;
}
static StubService service = {NULL, stub_start, stub_run, stub_stop};

/* Records "<format with the count and the arguments>" and hands out the one record. */
static StubService* handOutService(const char* format, int32_t argc, char** argv) {
    char text[1024];
    int used = snprintf(text, sizeof(text), "%d", argc);
    for (int32_t i = 0; i < argc && used > 0 && (size_t)used < sizeof(text); ++i) {
        used += snprintf(text + used, sizeof(text) - (size_t)used, " %s", argv[i]);
    }
    record(format, text, 0);
    return &service;
}

STUB_EXPORT StubService* getHostAgentService(int32_t argc, char** argv) {
    return handOutService("getHostAgentService %s", argc, argv);
}

STUB_EXPORT void releaseHostAgentService(StubService* released) {
    record("releaseHostAgentService%s", released == &service ? "" : " (other)", 0);
}

STUB_EXPORT void bipInitializeUserExits(void) { record("bipInitializeUserExits%s", "", 0); }

STUB_EXPORT void bipTerminateUserExits(void) { record("bipTerminateUserExits%s", "", 0); }

/* The web-server master's service and the bootstrap directory it is told. */
STUB_EXPORT StubService* getWebserverAgentService(int32_t argc, char** argv) {
    return handOutService("getWebserverAgentService %s", argc, argv);
}

STUB_EXPORT void releaseWebserverAgentService(StubService* released) {
    record("releaseWebserverAgentService%s", released == &service ? "" : " (other)", 0);
}

STUB_EXPORT void setBootstrapAgentPath(const char* path) {
    record("setBootstrapAgentPath %s", path != NULL ? path : "(null)", 0);
}

/* The IIS entries: the filter without the optional TerminateFilter, and the native module. */
STUB_EXPORT int GetFilterVersion(void* version) {
    (void)version;
    record("GetFilterVersion%s", "", 0);
    return 1;
}

STUB_EXPORT uint32_t HttpFilterProc(void* context, uint32_t type, void* notification) {
    (void)context;
    (void)notification;
    record("HttpFilterProc %lld", NULL, (long long)type);
    return 0;
}

STUB_EXPORT int32_t RegisterModule(uint32_t serverVersion, void* info, void* server) {
    (void)info;
    (void)server;
    record("RegisterModule %lld", NULL, (long long)serverVersion);
    return 0;
}

STUB_EXPORT StubService* getZAgentService(int32_t argc, char** argv) {
    record("getZAgentService %s", argc > 0 && argv != NULL ? argv[0] : "(none)", (long long)argc);
    return &service;
}

STUB_EXPORT void releaseZAgentService(StubService* released) {
    record("releaseZAgentService%s", released == &service ? "" : " (other)", 0);
}

#define STUB_CLASS_OBJECT 0x00000777

STUB_EXPORT int32_t DllGetClassObject(const void* rclsid, const void* riid, void** ppv) {
    (void)rclsid;
    (void)riid;
    if (ppv != NULL) *ppv = NULL;
    record("DllGetClassObject%s", "", 0);
    return STUB_CLASS_OBJECT;
}

STUB_EXPORT int32_t DllCanUnloadNow(void) {
    record("DllCanUnloadNow%s", "", 0);
    return 1;
}
