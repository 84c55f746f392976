/* A native application that reaches the native kit through the bootstrap library only:
 *
 *     NxiClient <path of libqvagent.so> once|twice|absent [option...]
 *
 * once: getNXI, a method event, reinitializeNXI, releaseNXI. twice: two tables at once, each
 * released. absent: getNXI must answer NULL and the program goes on unmonitored. Every option is
 * passed to getNXI. Prints one line per step; exit status 0 = the expected road. */
#include <qvnxi.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* These three types must match the signatures of the exported functions, because dlsym returns a
   bare pointer and the compiler cannot check the casts in main. */
typedef NxiFunctionTable* (*GetNxi)(int32_t, int32_t, const char* const*);
typedef NxiFunctionTable* (*ReinitializeNxi)(NxiFunctionTable*);
typedef void (*ReleaseNxi)(NxiFunctionTable*);

static GetNxi get_nxi;
static ReinitializeNxi reinitialize_nxi;
static ReleaseNxi release_nxi;

/* Plays one method call through the table: the method id comes first, then a serial number for
   that id, and enter and exit get the same pair. The cast relies on the table having been
   requested with NXI_VERSION_60300, as every caller here does. */
static int use_table(NxiFunctionTable* table) {
    NxiFunctionTable60300* nxi = (NxiFunctionTable60300*)table;
    int32_t id = nxi->get_method_id(nxi->agent, "handle", "client.c", 42, "CLIENT", 0);
    int32_t serial = nxi->get_serial_no(nxi->agent, id, 1);
    nxi->enter(nxi->agent, id, serial);
    nxi->exit(nxi->agent, id, serial);
    printf("method id %d\n", id);
    return id;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: NxiClient <bootstrap> once|twice|absent [option...]\n");
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
       with a text from dlerror and not in the middle of a run. The library is never closed, which
       keeps the three function pointers valid until exit. */
    void* bootstrap = dlopen(argv[1], RTLD_NOW);
    if (bootstrap == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    get_nxi = (GetNxi)dlsym(bootstrap, "getNXI");
    reinitialize_nxi = (ReinitializeNxi)dlsym(bootstrap, "reinitializeNXI");
    release_nxi = (ReleaseNxi)dlsym(bootstrap, "releaseNXI");
    /* Status 2 stands for a run that could not be set up, and 1 for a step that went another way
       than expected. */
    if (get_nxi == NULL || reinitialize_nxi == NULL || release_nxi == NULL) {
        fprintf(stderr, "bootstrap exports missing\n");
        return 2;
    }
    /* With no options the count is 0 and the pointer addresses the NULL that ends argv. */
    const char* const* options = (const char* const*)(argv + 3);
    int32_t count = argc - 3;
    const char* mode = argv[2];

    if (strcmp(mode, "absent") == 0) {
        NxiFunctionTable* table = get_nxi(NXI_VERSION_60300, count, options);
        if (table != NULL) {
            printf("unexpected table\n");
            return 1;
        }
        /* Releasing NULL has to be harmless; the line below appears only if the call returns. */
        release_nxi(NULL);
        printf("running unmonitored\n");
        return 0;
    }
    if (strcmp(mode, "once") == 0) {
        NxiFunctionTable* table = get_nxi(NXI_VERSION_60300, count, options);
        if (table == NULL) {
            printf("no table\n");
            return 1;
        }
        printf("table version 0x%x\n", table->version);
        use_table(table);
        /* From here on only the returned table is used and released, whether or not it is the same
           pointer as before. */
        NxiFunctionTable* again = reinitialize_nxi(table);
        if (again == NULL) {
            printf("reinitialize failed\n");
            return 1;
        }
        printf("reinitialized\n");
        use_table(again);
        release_nxi(again);
        printf("released\n");
        return 0;
    }
    if (strcmp(mode, "twice") == 0) {
        NxiFunctionTable* first = get_nxi(NXI_VERSION_60300, count, options);
        NxiFunctionTable* second = get_nxi(NXI_VERSION_60300, count, options);
        /* Two equal pointers count as a failure too, since each table is released separately
           below. */
        if (first == NULL || second == NULL || first == second) {
            printf("tables %p %p\n", (void*)first, (void*)second);
            return 1;
        }
        use_table(first);
        use_table(second);
        release_nxi(first);
        /* The second table must go on working after the first one is released. */
        use_table(second);
        release_nxi(second);
        printf("released both\n");
        return 0;
    }
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
