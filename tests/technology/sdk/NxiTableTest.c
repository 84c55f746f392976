/* The kit's function tables as a C application sees them through qvnxi.h: the layout of every
 * version (checked at compile time), the tables getNXI hands out (filled slots, zero bytes,
 * shared entries), the null-handle guards, the tag conversions, and a run of the operations with
 * no collector to talk to (every call returns).
 *
 * Run as: NxiTableTest <path of libqvagentcore.so>. Exit status 0 = pass. */
#include <qvnxi.h>

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Slot n lies at byte offset 8 * n. */
#define SLOT(n) ((n) * 8)
/* A failed check gives the array type a size of -1, which no compiler accepts, so a moved member
   stops the build instead of failing a run. The typedef takes no storage, and type and member in
   its name keep the checks apart. Slot 3, for instance, demands offset 24; the scheme holds only
   where pointers are 8 bytes wide. */
#define LAYOUT(type, member, slot) \
    typedef char layout_##type##_##member[offsetof(type, member) == SLOT(slot) ? 1 : -1]
/* Offsets alone would not notice a table that grew or shrank at its end, so the total size is
   pinned with the same negative-array trick. */
#define SIZE(type, bytes) typedef char size_##type[sizeof(type) == (bytes) ? 1 : -1]

/* The sizes follow from the slots: 160 bytes are slots 0 to 19 and 168 are 0 to 20, so the 3.x
   tables end with their last entry. 296, 312 and 320 bytes are 37, 39 and 40 slots, which leaves
   ten slots after the last entry in each 4.x and 6.x table. */
SIZE(NxiFunctionTable30005, 160);
SIZE(NxiFunctionTable30006, 168);
SIZE(NxiFunctionTable40000, 296);
SIZE(NxiFunctionTable40100, 312);
SIZE(NxiFunctionTable60300, 320);
/* A caller fills this record itself and passes its address to capture, so a shifted field would
   make the library read the wrong bytes. That is why each field's offset is pinned below as well
   as the size. */
SIZE(NxiValue, 24);
typedef char value_type_at_0[offsetof(NxiValue, type) == 0 ? 1 : -1];
typedef char value_at_8[offsetof(NxiValue, value) == 8 ? 1 : -1];
typedef char value_charset_at_16[offsetof(NxiValue, charset) == 16 ? 1 : -1];
typedef char value_length_at_20[offsetof(NxiValue, length) == 20 ? 1 : -1];

/* The agent handle sits at byte 16 in the common header, the same place as slot 2 of the versioned
   tables. A pointer cast between NxiFunctionTable and a versioned type therefore finds the same
   handle. The bytes from 4 to 15 are checked for zero at run time by check_table. */
typedef char header_version_at_0[offsetof(NxiFunctionTable, version) == 0 ? 1 : -1];
typedef char header_agent_at_16[offsetof(NxiFunctionTable, agent) == 16 ? 1 : -1];
LAYOUT(NxiFunctionTable60300, agent, 2);

/* Version 3 (0x30006 adds slot 20). */
LAYOUT(NxiFunctionTable30005, get_method_id, 3);
LAYOUT(NxiFunctionTable30005, get_serial_no, 4);
LAYOUT(NxiFunctionTable30005, enter, 5);
LAYOUT(NxiFunctionTable30005, exit, 6);
LAYOUT(NxiFunctionTable30005, capture, 7);
LAYOUT(NxiFunctionTable30005, exception_throw, 8);
LAYOUT(NxiFunctionTable30005, custom_log, 9);
LAYOUT(NxiFunctionTable30005, link_client_chainlet, 10);
LAYOUT(NxiFunctionTable30005, link_client_chainlet_from_string, 11);
LAYOUT(NxiFunctionTable30005, get_tag_as_string, 12);
LAYOUT(NxiFunctionTable30005, set_tag_from_string, 13);
LAYOUT(NxiFunctionTable30005, get_tag, 14);
LAYOUT(NxiFunctionTable30005, set_tag, 15);
LAYOUT(NxiFunctionTable30005, start_server_chainlet, 16);
LAYOUT(NxiFunctionTable30005, end_server_chainlet, 17);
LAYOUT(NxiFunctionTable30005, tag_to_string, 18);
LAYOUT(NxiFunctionTable30005, string_to_tag, 19);
/* Slot 19 shows that the added entry comes after the 0x30005 ones and displaces none of them;
   test_tables_of_every_version compares the contents of slots 3 to 19. */
LAYOUT(NxiFunctionTable30006, string_to_tag, 19);
LAYOUT(NxiFunctionTable30006, is_tag_valid, 20);

/* Versions 0x40000, 0x40100 and 0x60300. */
#define LAYOUT4(type)                                       \
    LAYOUT(type, get_method_id, 3);                         \
    LAYOUT(type, get_method_id_explicit, 4);                \
    LAYOUT(type, get_serial_no, 5);                         \
    LAYOUT(type, enter, 6);                                 \
    LAYOUT(type, exit, 7);                                  \
    LAYOUT(type, capture, 8);                               \
    LAYOUT(type, exception_throw, 9);                       \
    LAYOUT(type, exception_throw_explicit, 10);             \
    LAYOUT(type, custom_log, 11);                           \
    LAYOUT(type, custom_log_explicit, 12);                  \
    LAYOUT(type, link_client_chainlet, 13);                 \
    LAYOUT(type, link_client_chainlet_from_string, 14);     \
    LAYOUT(type, link_client_chainlet_by_customtag, 15);    \
    LAYOUT(type, get_tag_as_string, 16);                    \
    LAYOUT(type, set_tag_from_string, 17);                  \
    LAYOUT(type, set_customtag, 18);                        \
    LAYOUT(type, get_tag, 19);                              \
    LAYOUT(type, set_tag, 20);                              \
    LAYOUT(type, get_tag_size, 21);                         \
    LAYOUT(type, start_server_chainlet, 22);                \
    LAYOUT(type, end_server_chainlet, 23);                  \
    LAYOUT(type, tag_to_string, 24);                        \
    LAYOUT(type, string_to_tag, 25);                        \
    LAYOUT(type, is_tag_valid, 26)
/* Slots 3 to 26 have the same place in all three versions, and the comparisons by slot number in
   test_tables_of_every_version depend on that. */
LAYOUT4(NxiFunctionTable40000);
LAYOUT4(NxiFunctionTable40100);
LAYOUT4(NxiFunctionTable60300);
/* New entries push the reserved area up rather than using it up: it starts at slot 27, then 29,
   then 30, while the table grows by 16 and then 8 bytes. Slot 27 is therefore a function only from
   0x40100 on. */
LAYOUT(NxiFunctionTable40000, reserved, 27);
LAYOUT(NxiFunctionTable40100, log, 27);
LAYOUT(NxiFunctionTable40100, exit_exception, 28);
LAYOUT(NxiFunctionTable40100, reserved, 29);
LAYOUT(NxiFunctionTable60300, log, 27);
LAYOUT(NxiFunctionTable60300, exit_exception, 28);
LAYOUT(NxiFunctionTable60300, exit_test_node, 29);
LAYOUT(NxiFunctionTable60300, reserved, 30);

/* Raised by EXPECT and read once, at the end of main. */
static int failures = 0;

/* A failed check is counted and printed but does not leave the function, so a test that goes on to
   use a pointer needs its own null test after the EXPECT. The condition is evaluated once, and the
   message arguments only on failure. The do-while form makes it a single statement, which the
   unbraced loops below rely on. */
#define EXPECT(condition, ...)                                        \
    do {                                                              \
        if (!(condition)) {                                           \
            ++failures;                                               \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                             \
            fputc('\n', stderr);                                      \
        }                                                             \
    } while (0)

/* What check_table needs to walk one table: size is in bytes, and both slot numbers are inclusive.
   Whatever lies between last_slot and size must be zero. */
struct Version {
    const char* name;
    int32_t version;
    size_t size;
    int first_slot;
    int last_slot;
};

/* test_tables_of_every_version addresses these rows by position, so a new version belongs at the
   end. The sizes must agree with the SIZE checks above, since check_table reads that many bytes
   from the table. */
static const struct Version VERSIONS[] = {
    {"0x30005", NXI_VERSION_30005, 160, 3, 19}, {"0x30006", NXI_VERSION_30006, 168, 3, 20},
    {"0x40000", NXI_VERSION_40000, 296, 3, 26}, {"0x40100", NXI_VERSION_40100, 312, 3, 28},
    {"0x60300", NXI_VERSION_60300, 320, 3, 29},
};
/* A constant expression, so it can also give the length of an array. */
#define VERSION_COUNT (sizeof(VERSIONS) / sizeof(VERSIONS[0]))

/* The entries have different function pointer types, so the bits are copied out into one common
   type that can be compared with NULL or with another slot. */
static void* slot(const void* table, int n) {
    void* p;
    memcpy(&p, (const char*)table + SLOT(n), sizeof(p));
    return p;
}

/* These three live as long as the program because options points into storage_option for each
   getNXI call, and main still needs the path in storage to remove the directory. */
static char storage[64];
static char storage_option[96];
static const char* options[5];

/* An agent with no collector to reach (a refused loopback port), no wait for one, its files in a
 * scratch directory and a quiet console. */
static void prepare_options(void) {
    /* mkdtemp replaces the six X characters in place, so the template has to be in a writable
       array, and the option text can be built only after it returns. Without a directory there is
       nowhere to put the agent's files, so the run ends here. */
    strcpy(storage, "/tmp/qvnxitableXXXXXX");
    if (mkdtemp(storage) == NULL) {
        perror("mkdtemp");
        exit(1);
    }
    snprintf(storage_option, sizeof(storage_option), "storage=%s", storage);
    options[0] = "collector=127.0.0.1:1";
    options[1] = "wait=0";
    options[2] = storage_option;
    options[3] = "loglevelcon=off";
    options[4] = NULL; /* a null entry is skipped */
}

/* The count of 5 includes the null entry, so each table opened here also exercises the skipping of
   it. The caller owns the result and gives it back with releaseNXI. */
static NxiFunctionTable* open_table(int32_t version) { return getNXI(version, 5, options); }

static void test_exports_resolve_by_name(const char* library) {
    /* RTLD_NOLOAD yields a handle only if the library is already in the process, so the copy this
       program is linked with is looked at first and a load is the fallback. Either way a reference
       is taken, which dlclose returns. */
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == NULL) handle = dlopen(library, RTLD_NOW);
    EXPECT(handle != NULL, "dlopen %s: %s", library, dlerror());
    if (handle == NULL) return;
    EXPECT(dlsym(handle, "getNXI") != NULL, "getNXI not exported");
    EXPECT(dlsym(handle, "releaseNXI") != NULL, "releaseNXI not exported");
    EXPECT(dlsym(handle, "reinitializeNXI") != NULL, "reinitializeNXI not exported");
    dlclose(handle);
}

static void test_unsupported_versions_are_refused(void) {
    /* Most of these are one away from a supported number, such as 0x30004 and 0x30007 around the
       3.x pair, so a range test or rounding to the nearest version in getNXI would show up. */
    const int32_t refused[] = {0, -1, 0x30004, 0x30007, 0x40001, 0x40101, 0x50000, 0x60301};
    size_t i;
    for (i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
        EXPECT(getNXI(refused[i], 0, NULL) == NULL, "version 0x%x was accepted", (unsigned)refused[i]);
    }
}

/* The header, the filled slots and the zero bytes of one table. */
static void check_table(const struct Version* v, const NxiFunctionTable* table) {
    /* The table is read as raw bytes because the gaps and the tail have no members common to all
       versions. */
    const unsigned char* bytes = (const unsigned char*)table;
    size_t i;
    int n;
    EXPECT(table->version == v->version, "%s: version field %x", v->name, (unsigned)table->version);
    for (i = 4; i < 16; ++i) EXPECT(bytes[i] == 0, "%s: byte %u is %u", v->name, (unsigned)i, bytes[i]);
    EXPECT(table->agent != NULL, "%s: no agent handle", v->name);
    for (n = v->first_slot; n <= v->last_slot; ++n) EXPECT(slot(table, n) != NULL, "%s: slot %d empty", v->name, n);
    /* For 0x60300 this covers bytes 240 to 319. For the 3.x versions the start equals the size,
       160 or 168, and the loop does not run. */
    for (i = SLOT(v->last_slot + 1); i < v->size; ++i) {
        EXPECT(bytes[i] == 0, "%s: byte %u after the last slot is %u", v->name, (unsigned)i, bytes[i]);
    }
}

static void test_tables_of_every_version(void) {
    /* All tables stay open together, since the checks below compare entries across versions. */
    NxiFunctionTable* tables[VERSION_COUNT];
    size_t i;
    int n;
    for (i = 0; i < VERSION_COUNT; ++i) {
        tables[i] = open_table(VERSIONS[i].version);
        EXPECT(tables[i] != NULL, "getNXI(%s) gave null without a collector", VERSIONS[i].name);
        if (tables[i] != NULL) check_table(&VERSIONS[i], tables[i]);
    }
    /* Reading a slot through a null table would crash, so one missing table skips the comparisons;
       its absence has already been counted. */
    if (tables[0] && tables[1] && tables[2] && tables[3] && tables[4]) {
        const NxiFunctionTable30006* t36 = (const NxiFunctionTable30006*)tables[1];
        const NxiFunctionTable40000* t40 = (const NxiFunctionTable40000*)tables[2];
        /* Both 3.x tables hold the same entries; 0x30006's is_tag_valid is the 4.x one. */
        for (n = 3; n <= 19; ++n) EXPECT(slot(tables[0], n) == slot(tables[1], n), "3.x slot %d differs", n);
        /* Compared by member and not by slot number, because the entry is in slot 20 in one table
           and slot 26 in the other. */
        EXPECT(t36->is_tag_valid == t40->is_tag_valid, "is_tag_valid differs");
        /* The 3.x capture reads the version-3 value record, the 4.x one the full record. */
        EXPECT(slot(tables[0], 7) != slot(tables[2], 8), "3.x and 4.x capture are the same entry");
        /* 0x40100 has the forms with the artificial flag in slots 3 and 4 ... */
        EXPECT(slot(tables[2], 3) != slot(tables[3], 3), "0x40100 slot 3 is the 0x40000 form");
        EXPECT(slot(tables[2], 4) != slot(tables[3], 4), "0x40100 slot 4 is the 0x40000 form");
        /* ... and otherwise the 0x40000 entries; 0x60300 is 0x40100 plus slot 29. */
        for (n = 5; n <= 26; ++n) EXPECT(slot(tables[2], n) == slot(tables[3], n), "0x40100 slot %d differs", n);
        for (n = 3; n <= 28; ++n) EXPECT(slot(tables[3], n) == slot(tables[4], n), "0x60300 slot %d differs", n);
    }
    /* An element can be null here if getNXI failed; releaseNXI has to accept that, as
       test_release_and_reinitialize_refusals also requires. */
    for (i = 0; i < VERSION_COUNT; ++i) releaseNXI(tables[i]);
}

/* With a null handle every entry with a result gives -1, the others return. */
static void test_null_handle(void) {
    NxiFunctionTable60300* t = (NxiFunctionTable60300*)open_table(NXI_VERSION_60300);
    /* The 3.x table is opened as well because its get_method_id takes one argument fewer and its
       capture is a separate entry, so each needs its own guard. */
    NxiFunctionTable30005* t3 = (NxiFunctionTable30005*)open_table(NXI_VERSION_30005);
    unsigned char tag[NXI_TAG_SIZE] = {1, 30};
    char text[NXI_TAG_STRING_SIZE];
    NxiValue value;
    EXPECT(t != NULL && t3 != NULL, "no table");
    if (t == NULL || t3 == NULL) return;
    memset(&value, 0, sizeof(value));
    value.type = NXI_CAPTURE_INT32;

    /* The call with a real handle comes first as a control: it shows that the -1 below is due to
       the null handle. */
    EXPECT(t->get_tag_size(t->agent) == NXI_TAG_SIZE, "get_tag_size");
    EXPECT(t->get_tag_size(NULL) == -1, "get_tag_size(NULL)");
    EXPECT(t->get_method_id(NULL, "m", "s", 1, "api", 0) == -1, "get_method_id");
    EXPECT(t->get_method_id_explicit(NULL, "m", 1, 367, "s", 1, 367, 1, "a", 1, 367, 0) == -1, "explicit");
    EXPECT(t3->get_method_id(NULL, "m", "s", 1, "api") == -1, "3.x get_method_id");
    EXPECT(t->get_serial_no(NULL, 1, 1) == -1, "get_serial_no");
    EXPECT(t->enter(NULL, 1, 1) == -1, "enter");
    EXPECT(t->get_tag(NULL, tag, sizeof(tag)) == -1, "get_tag");
    EXPECT(t->set_tag(NULL, tag) == -1, "set_tag");
    EXPECT(t->get_tag_as_string(NULL, text, sizeof(text)) == -1, "get_tag_as_string");
    /* The tag text has the same eight fields as the one test_tag_conversions parses successfully,
       so the null handle is what is left to refuse. */
    EXPECT(t->set_tag_from_string(NULL, "FW1;1;1;1;1;1;1;0") == -1, "set_tag_from_string");
    EXPECT(t->set_customtag(NULL, tag, 4) == -1, "set_customtag");
    EXPECT(t->tag_to_string(NULL, tag, text, sizeof(text)) == -1, "tag_to_string");
    EXPECT(t->string_to_tag(NULL, "FW1;1;1;1;1;1;1;0", tag, sizeof(tag)) == -1, "string_to_tag");
    /* A null handle gives -1 here, while a bad tag with a real handle gives 0, so a caller can
       tell the two apart. */
    EXPECT(t->is_tag_valid(NULL, tag) == -1, "is_tag_valid");
    /* These entries return nothing, so the check is simply that the process survives the calls. */
    t->exit(NULL, 1, 1);
    t->exit_exception(NULL, 1, 1, "e");
    t->exit_test_node(NULL, 1, 1, "a", "b", "c");
    t->capture(NULL, 1, &value);
    t3->capture(NULL, 1, &value);
    t->exception_throw(NULL, 1, "m", "c");
    t->exception_throw_explicit(NULL, 1, "m", 1, 367, "c", 1, 367);
    t->custom_log(NULL, 1, "m", 4, "l");
    t->custom_log_explicit(NULL, 1, "m", 1, 367, 4, "l", 1, 367);
    t->log(NULL, "m", 4);
    t->link_client_chainlet(NULL, 1, tag);
    t->link_client_chainlet_from_string(NULL, 1, "FW1;1;1;1;1;1;1;0");
    t->link_client_chainlet_by_customtag(NULL, 1, tag, 4);
    t->start_server_chainlet(NULL);
    t->end_server_chainlet(NULL);
    releaseNXI((NxiFunctionTable*)t);
    releaseNXI((NxiFunctionTable*)t3);
}

/* The conversions need no collector. */
static void test_tag_conversions(void) {
    static const unsigned char expected[NXI_TAG_SIZE] = {1, 30, 0, 0, 0, 7, 0, 0, 0, 10, 0, 0, 0, 3, 0,
                                                        0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0, 0};
    NxiFunctionTable40000* t = (NxiFunctionTable40000*)open_table(NXI_VERSION_40000);
    /* The spare byte makes sizeof(tag) larger than a tag needs, so the refusal of version 2 below
       cannot come from a lack of room. */
    unsigned char tag[NXI_TAG_SIZE + 1];
    char text[NXI_TAG_STRING_SIZE];
    const char* form = "FW1;7;10;3;2;10;3;0";
    EXPECT(t != NULL, "no table");
    if (t == NULL) return;
    EXPECT(t->string_to_tag(t->agent, form, tag, NXI_TAG_SIZE - 1) == -1, "29 bytes accepted");
    EXPECT(t->string_to_tag(t->agent, "FW2;7;10;3;2;10;3;0", tag, sizeof(tag)) == -1, "version 2 accepted");
    /* A buffer of exactly the tag size is enough, and the result is the number of bytes written. */
    EXPECT(t->string_to_tag(t->agent, form, tag, NXI_TAG_SIZE) == NXI_TAG_SIZE, "parse");
    EXPECT(memcmp(tag, expected, NXI_TAG_SIZE) == 0, "binary form");
    /* The result counts the characters without the terminator, 19 for this form. The buffer must
       still hold 20, so the call that offers only 19 gets -1. */
    EXPECT(t->tag_to_string(t->agent, tag, text, sizeof(text)) == (int32_t)strlen(form), "format");
    EXPECT(strcmp(text, form) == 0, "text form %s", text);
    EXPECT(t->tag_to_string(t->agent, tag, text, strlen(form)) == -1, "no room for the terminator");
    /* The damage is done after the good conversions because the same tag serves both checks of a
       bad size byte that follow. */
    tag[1] = 29;
    EXPECT(t->tag_to_string(t->agent, tag, text, sizeof(text)) == -1, "size byte 29 accepted");
    EXPECT(t->is_tag_valid(t->agent, NULL) == 0, "null tag valid");
    EXPECT(t->is_tag_valid(t->agent, tag) == 0, "corrupted tag valid");
    releaseNXI((NxiFunctionTable*)t);
}

/* Every operation returns when there is no collector; nothing is checked but that they return
 * and stay within their result codes. */
static void test_operations_without_collector(void) {
    NxiFunctionTable60300* t = (NxiFunctionTable60300*)open_table(NXI_VERSION_60300);
    unsigned char tag[NXI_TAG_SIZE];
    char text[NXI_TAG_STRING_SIZE];
    NxiValue value;
    int32_t id;
    int32_t serial;
    EXPECT(t != NULL, "no table");
    if (t == NULL) return;
    memset(&value, 0, sizeof(value));
    value.type = NXI_CAPTURE_STRING;
    value.value.string_value = "argument";
    /* The length is given in bytes without the terminator: "argument" has 8. */
    value.length = 8;

    id = t->get_method_id(t->agent, "handle", "server.c", 42, "HTTP", 0);
    /* The id is passed on unchecked, even if it is -1, because the later calls have to cope with
       whatever the earlier ones returned. A serial of 0 is not among the accepted results. */
    serial = t->get_serial_no(t->agent, id, 1);
    EXPECT(serial == -1 || serial == NXI_ROOT_PATH_FAILED || serial > 0, "serial %d", serial);
    t->capture(t->agent, serial, &value);
    t->enter(t->agent, id, serial);
    /* The tag bytes are read only if get_tag did not give -1; after a failure the array may still
       be uninitialised. */
    EXPECT(t->get_tag(t->agent, tag, sizeof(tag)) == -1 || tag[0] == 1, "get_tag");
    t->get_tag_as_string(t->agent, text, sizeof(text));
    /* A null tag is passed on purpose, as is a null last string to exit_test_node below: both must
       simply return. */
    t->link_client_chainlet(t->agent, NXI_LINK_SYNCHRONOUS, NULL);
    t->link_client_chainlet_by_customtag(t->agent, NXI_LINK_ASYNCHRONOUS, (const unsigned char*)"ct", 2);
    t->exception_throw(t->agent, id, "boom", "Error");
    t->custom_log(t->agent, id, "message", NXI_LOG_INFO, "logger");
    t->exit_test_node(t->agent, id, serial, "first", "second", NULL);
    t->log(t->agent, "a line from the application", 12);
    t->set_customtag(t->agent, (const unsigned char*)"ct", 2);
    t->start_server_chainlet(t->agent);
    t->end_server_chainlet(t->agent);
    releaseNXI((NxiFunctionTable*)t);
}

/* A successful re-initialisation keeps the table and replaces the handle; a failed one frees
 * the table, so the result is the only table to go on with. */
static void test_reinitialize(void) {
    NxiFunctionTable* t = open_table(NXI_VERSION_40100);
    NxiAgentHandle agent;
    EXPECT(t != NULL, "no table");
    if (t == NULL) return;
    /* The old handle is kept because the call overwrites it in the table. It is only compared
       afterwards, never used. */
    agent = t->agent;
    t = reinitializeNXI(t);
    /* Null is an accepted outcome and leaves nothing to release. */
    if (t != NULL) {
        EXPECT(t->agent != NULL && t->agent != agent, "handle not replaced");
        EXPECT(((NxiFunctionTable40100*)t)->get_tag_size(t->agent) == NXI_TAG_SIZE, "get_tag_size");
        releaseNXI(t);
    }
}

static void test_release_and_reinitialize_refusals(void) {
    NxiFunctionTable* t = open_table(NXI_VERSION_40100);
    NxiAgentHandle agent;
    releaseNXI(NULL);
    EXPECT(reinitializeNXI(NULL) == NULL, "reinitializeNXI(NULL)");
    EXPECT(t != NULL, "no table");
    if (t == NULL) return;
    /* A table without agent is refused and left alone. */
    agent = t->agent;
    /* The handle is set aside and put back before releaseNXI, which otherwise would find no agent
       to release. Reading the version in between relies on this refusal leaving the table
       allocated, unlike a failed re-initialisation. */
    t->agent = NULL;
    EXPECT(reinitializeNXI(t) == NULL, "table without agent accepted");
    EXPECT(t->version == NXI_VERSION_40100, "table changed");
    t->agent = agent;
    releaseNXI(t);
}

int main(int argc, char** argv) {
    char command[128];
    if (argc < 2) {
        fprintf(stderr, "usage: %s <path of libqvagentcore.so>\n", argv[0]);
        /* Status 2 separates a wrong call from failed checks, which give 1. */
        return 2;
    }
    /* Must come before the tests, since open_table passes on the options filled in here. */
    prepare_options();
    test_reinitialize();
    test_exports_resolve_by_name(argv[1]);
    test_unsupported_versions_are_refused();
    test_tables_of_every_version();
    test_null_handle();
    test_tag_conversions();
    test_operations_without_collector();
    test_release_and_reinitialize_refusals();
    /* The directory goes last because the agents keep their files in it. A failed removal is
       reported but does not change the exit status. */
    snprintf(command, sizeof(command), "rm -rf '%s'", storage);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", storage);
    /* The count is reduced to 1 because an exit status keeps only its low eight bits: 256 failures
       returned as they are would read as a pass. */
    if (failures != 0) {
        fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    return 0;
}
