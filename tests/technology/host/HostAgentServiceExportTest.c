/* The host agent service as a launcher sees it: the two exports found by name in the agent core
   library, the record's layout, and the calls that need no collector. argv[1]: the library. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>

#include <qvhostagent.h>

typedef AgentService* (*GetService)(int32_t, char**);
typedef void (*ReleaseService)(AgentService*);

static int failures = 0;

/* A failed check is counted and reported but does not stop the program, so one run shows several
   failures; main turns the count into exit status 1. */
static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <libqvagentcore.so>\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions during the load, so a missing one fails
       here with a dlerror text instead of at a later call. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    GetService get = (GetService)dlsym(library, "getHostAgentService");
    ReleaseService release = (ReleaseService)dlsym(library, "releaseHostAgentService");
    check(get != NULL && release != NULL, "both exports are found");
    if (get == NULL || release == NULL) return 1;

    /* The numbers hold for 8-byte pointers: 4 * 8 = 32, with the three operations at 8, 16 and 24. */
    check(sizeof(AgentService) == 32, "the record is four pointers");
    check(offsetof(AgentService, start) == 8 && offsetof(AgentService, run) == 16 &&
              offsetof(AgentService, stop) == 24,
          "context, start, run, stop in that order");

    /* The count passed to get is 1, because the closing NULL ends the array and is not an option. */
    char* options[] = {"agentname=exporttest", NULL};
    AgentService* service = get(1, options);
    check(service != NULL, "a record is returned");
    if (service != NULL) {
        check(service->context == NULL, "the context is null");
        check(service->start != NULL && service->run != NULL && service->stop != NULL, "all operations are set");
        check(service->stop(service->context), "stop before start answers true");
        check(service->run(service->context) == 0, "run without an agent returns 0");
        release(service);
    }
    /* Releasing null must be harmless; a crash here would end the program before it returns its
       status. */
    release(NULL);
    return failures == 0 ? 0 : 1;
}
