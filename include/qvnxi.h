/* The native agent development kit: the function tables an application receives from the agent
 * core library (libqvagentcore.so) and the three functions that hand them out.
 *
 * An application names the table version it was built against and receives a table of exactly
 * that layout:
 *
 *     NxiFunctionTable60300* nxi = (NxiFunctionTable60300*)getNXI(NXI_VERSION_60300, n, options);
 *     if (nxi != NULL) {
 *         int32_t id = nxi->get_method_id(nxi->agent, "handle", "server.c", 42, "HTTP", 0);
 *         int32_t serial = nxi->get_serial_no(nxi->agent, id, 1);
 *         nxi->enter(nxi->agent, id, serial);
 *         ...
 *         nxi->exit(nxi->agent, id, serial);
 *         releaseNXI((NxiFunctionTable*)nxi);
 *     }
 *
 * Every operation takes the table's agent handle first. With a null handle, operations with a
 * result return -1 and the others return at once. No operation lets an error escape: failures
 * are the result -1 (and the agent's log). Operations may be called from any thread; each acts
 * on the calling thread's own trace tag. getNXI, releaseNXI and reinitializeNXI must not run
 * concurrently on the same table.
 *
 * Texts are zero-terminated 8-bit strings unless a length is passed with them; lengths are
 * int32_t, character-set numbers uint16_t (NXI_CHARSET_*). The forms without explicit lengths
 * pass the length up to the terminating zero and NXI_CHARSET_ASCII. Texts handed to capture, and
 * custom-tag bytes handed to set_customtag, are not copied: they must stay valid until the next
 * enter or exit event of the thread (capture) or until start_server_chainlet (set_customtag).
 *
 * C99 and C++ compatible; 64-bit builds (every slot is 8 bytes wide). */
#ifndef QVNXI_H
#define QVNXI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Table versions; every other value is refused by getNXI. */
#define NXI_VERSION_30005 0x30005
#define NXI_VERSION_30006 0x30006
#define NXI_VERSION_40000 0x40000
#define NXI_VERSION_40100 0x40100
#define NXI_VERSION_60300 0x60300

/* Table sizes in bytes, by version. */
#define NXI_TABLE_SIZE_30005 160
#define NXI_TABLE_SIZE_30006 168
#define NXI_TABLE_SIZE_40000 296
#define NXI_TABLE_SIZE_40100 312
#define NXI_TABLE_SIZE_60300 320

/* General failure of every operation with a result. */
#define NXI_FAILURE (-1)
/* get_serial_no: the root path could not be started. Pass it on to exit, which ends the path. */
#define NXI_ROOT_PATH_FAILED (-2)

/* The binary trace tag: version byte 1, size byte 30, seven big-endian int32 numbers. */
#define NXI_TAG_SIZE 30
/* Buffer size that holds every text form of a tag with its terminating zero. */
#define NXI_TAG_STRING_SIZE 96

/* Character sets. */
#define NXI_CHARSET_ASCII 367
#define NXI_CHARSET_UTF16 1201
#define NXI_CHARSET_UTF8 1209

/* Capture types of NxiValue.type. */
#define NXI_CAPTURE_NONE 0
#define NXI_CAPTURE_BOOLEAN 1
#define NXI_CAPTURE_BYTE 2
#define NXI_CAPTURE_WCHAR 3
#define NXI_CAPTURE_DOUBLE 4
#define NXI_CAPTURE_FLOAT 5
#define NXI_CAPTURE_INT32 6
#define NXI_CAPTURE_INT64 7
#define NXI_CAPTURE_INT16 8
#define NXI_CAPTURE_STRING 17
#define NXI_CAPTURE_CHAR 19

/* Levels of log and custom_log (below 0 counts as 0, above 7 as 7). */
#define NXI_LOG_FINEST 0
#define NXI_LOG_FINER 1
#define NXI_LOG_FINE 2
#define NXI_LOG_CONFIG 3
#define NXI_LOG_INFO 4
#define NXI_LOG_WARNING 5
#define NXI_LOG_SEVERE 6
#define NXI_LOG_DEBUG 7

/* link_client_chainlet*: the kind of the outgoing call. */
#define NXI_LINK_ASYNCHRONOUS 0
#define NXI_LINK_SYNCHRONOUS 1

/* The agent that serves a table; opaque. */
typedef struct NxiAgent* NxiAgentHandle;

/* One captured argument or return value (24 bytes). A boolean is an int32 that counts as true
 * when nonzero; a wide character and an int16 are 16 bits. For a string, charset (0 means
 * NXI_CHARSET_ASCII) and length (bytes, no terminator needed) follow the pointer. The capture
 * entry of the 3.x tables reads only the pointer of a string and takes it as a zero-terminated
 * ASCII text. */
typedef struct NxiValue {
    int32_t type;
    int32_t reserved;
    union {
        int32_t boolean_value;
        int8_t byte_value;
        uint16_t wchar_value;
        double double_value;
        float float_value;
        int32_t int32_value;
        int64_t int64_value;
        int16_t int16_value;
        char char_value;
        const char* string_value;
    } value;
    uint16_t charset;
    uint16_t reserved2;
    int32_t length;
} NxiValue;

/* The operations, by signature. */
typedef int32_t (*NxiGetMethodIdFn)(NxiAgentHandle agent, const char* method_name, const char* source_file,
                                    int32_t line, const char* api_name);
typedef int32_t (*NxiGetMethodIdArtificialFn)(NxiAgentHandle agent, const char* method_name,
                                              const char* source_file, int32_t line, const char* api_name,
                                              int32_t artificial);
typedef int32_t (*NxiGetMethodIdExplicitFn)(NxiAgentHandle agent, const char* method_name, int32_t name_length,
                                            uint16_t name_charset, const char* source_file, int32_t source_length,
                                            uint16_t source_charset, int32_t line, const char* api_name,
                                            int32_t api_length, uint16_t api_charset);
typedef int32_t (*NxiGetMethodIdExplicitArtificialFn)(NxiAgentHandle agent, const char* method_name,
                                                      int32_t name_length, uint16_t name_charset,
                                                      const char* source_file, int32_t source_length,
                                                      uint16_t source_charset, int32_t line, const char* api_name,
                                                      int32_t api_length, uint16_t api_charset, int32_t artificial);
/* Serial number for a call of method_id; -1 skipped, NXI_ROOT_PATH_FAILED. With start_root_path
 * nonzero, a thread without a path starts a root path. */
typedef int32_t (*NxiGetSerialNoFn)(NxiAgentHandle agent, int32_t method_id, int32_t start_root_path);
/* The serial number, or -1. */
typedef int32_t (*NxiEnterFn)(NxiAgentHandle agent, int32_t method_id, int32_t serial_no);
typedef void (*NxiExitFn)(NxiAgentHandle agent, int32_t method_id, int32_t serial_no);
typedef void (*NxiExitExceptionFn)(NxiAgentHandle agent, int32_t method_id, int32_t serial_no, const char* message);
typedef void (*NxiExitTestNodeFn)(NxiAgentHandle agent, int32_t method_id, int32_t serial_no, const char* first,
                                  const char* second, const char* third);
typedef void (*NxiCaptureFn)(NxiAgentHandle agent, int32_t serial_no, const NxiValue* value);
typedef void (*NxiExceptionThrowFn)(NxiAgentHandle agent, int32_t method_id, const char* message,
                                    const char* throwable_class);
typedef void (*NxiExceptionThrowExplicitFn)(NxiAgentHandle agent, int32_t method_id, const char* message,
                                            int32_t message_length, uint16_t message_charset,
                                            const char* throwable_class, int32_t class_length,
                                            uint16_t class_charset);
typedef void (*NxiCustomLogFn)(NxiAgentHandle agent, int32_t method_id, const char* message, int32_t level,
                               const char* logger_name);
typedef void (*NxiCustomLogExplicitFn)(NxiAgentHandle agent, int32_t method_id, const char* message,
                                       int32_t message_length, uint16_t message_charset, int32_t level,
                                       const char* logger_name, int32_t name_length, uint16_t name_charset);
typedef void (*NxiLogFn)(NxiAgentHandle agent, const char* message, int32_t level);
typedef void (*NxiLinkClientChainletFn)(NxiAgentHandle agent, int32_t synchronous, const unsigned char* tag);
typedef void (*NxiLinkClientChainletFromStringFn)(NxiAgentHandle agent, int32_t synchronous, const char* tag);
typedef void (*NxiLinkClientChainletByCustomTagFn)(NxiAgentHandle agent, int32_t synchronous,
                                                   const unsigned char* custom_tag, uint64_t length);
/* NXI_TAG_SIZE, or -1 (buffer null or smaller than NXI_TAG_SIZE). */
typedef int32_t (*NxiGetTagFn)(NxiAgentHandle agent, unsigned char* buffer, uint64_t size);
/* 0, or -1. */
typedef int32_t (*NxiSetTagFn)(NxiAgentHandle agent, const unsigned char* tag);
/* Bytes written including the terminating zero, or -1. */
typedef int32_t (*NxiGetTagAsStringFn)(NxiAgentHandle agent, char* buffer, uint64_t size);
/* 0, or -1. */
typedef int32_t (*NxiSetTagFromStringFn)(NxiAgentHandle agent, const char* tag);
/* The length, or -1. */
typedef int32_t (*NxiSetCustomTagFn)(NxiAgentHandle agent, const unsigned char* custom_tag, uint64_t length);
/* NXI_TAG_SIZE. */
typedef int32_t (*NxiGetTagSizeFn)(NxiAgentHandle agent);
typedef void (*NxiStartServerChainletFn)(NxiAgentHandle agent);
typedef void (*NxiEndServerChainletFn)(NxiAgentHandle agent);
/* The text length (without the terminating zero), or -1. */
typedef int32_t (*NxiTagToStringFn)(NxiAgentHandle agent, const unsigned char* tag, char* buffer, uint64_t size);
/* NXI_TAG_SIZE, or -1. */
typedef int32_t (*NxiStringToTagFn)(NxiAgentHandle agent, const char* tag, unsigned char* buffer, uint64_t size);
/* 1 valid, 0 invalid. */
typedef int32_t (*NxiIsTagValidFn)(NxiAgentHandle agent, const unsigned char* tag);

/* The part every table version shares; releaseNXI and reinitializeNXI take any table as this. */
typedef struct NxiFunctionTable {
    int32_t version;
    int32_t reserved0;
    uint64_t reserved1;
    NxiAgentHandle agent;
} NxiFunctionTable;

#define NXI_TABLE_HEADER \
    int32_t version;     \
    int32_t reserved0;   \
    uint64_t reserved1;  \
    NxiAgentHandle agent;

#define NXI_TABLE_3_OPERATIONS                                     \
    NxiGetMethodIdFn get_method_id;                                \
    NxiGetSerialNoFn get_serial_no;                                \
    NxiEnterFn enter;                                              \
    NxiExitFn exit;                                                \
    NxiCaptureFn capture;                                          \
    NxiExceptionThrowFn exception_throw;                           \
    NxiCustomLogFn custom_log;                                     \
    NxiLinkClientChainletFn link_client_chainlet;                  \
    NxiLinkClientChainletFromStringFn link_client_chainlet_from_string; \
    NxiGetTagAsStringFn get_tag_as_string;                         \
    NxiSetTagFromStringFn set_tag_from_string;                     \
    NxiGetTagFn get_tag;                                           \
    NxiSetTagFn set_tag;                                           \
    NxiStartServerChainletFn start_server_chainlet;                \
    NxiEndServerChainletFn end_server_chainlet;                    \
    NxiTagToStringFn tag_to_string;                                \
    NxiStringToTagFn string_to_tag;

/* Slots 5 to 26 of the 4.x and 6.x tables. */
#define NXI_TABLE_4_OPERATIONS                                          \
    NxiGetSerialNoFn get_serial_no;                                     \
    NxiEnterFn enter;                                                   \
    NxiExitFn exit;                                                     \
    NxiCaptureFn capture;                                               \
    NxiExceptionThrowFn exception_throw;                                \
    NxiExceptionThrowExplicitFn exception_throw_explicit;               \
    NxiCustomLogFn custom_log;                                          \
    NxiCustomLogExplicitFn custom_log_explicit;                         \
    NxiLinkClientChainletFn link_client_chainlet;                       \
    NxiLinkClientChainletFromStringFn link_client_chainlet_from_string; \
    NxiLinkClientChainletByCustomTagFn link_client_chainlet_by_customtag; \
    NxiGetTagAsStringFn get_tag_as_string;                              \
    NxiSetTagFromStringFn set_tag_from_string;                          \
    NxiSetCustomTagFn set_customtag;                                    \
    NxiGetTagFn get_tag;                                                \
    NxiSetTagFn set_tag;                                                \
    NxiGetTagSizeFn get_tag_size;                                       \
    NxiStartServerChainletFn start_server_chainlet;                     \
    NxiEndServerChainletFn end_server_chainlet;                         \
    NxiTagToStringFn tag_to_string;                                     \
    NxiStringToTagFn string_to_tag;                                     \
    NxiIsTagValidFn is_tag_valid;

typedef struct NxiFunctionTable30005 {
    NXI_TABLE_HEADER
    NXI_TABLE_3_OPERATIONS
} NxiFunctionTable30005;

typedef struct NxiFunctionTable30006 {
    NXI_TABLE_HEADER
    NXI_TABLE_3_OPERATIONS
    NxiIsTagValidFn is_tag_valid;
} NxiFunctionTable30006;

typedef struct NxiFunctionTable40000 {
    NXI_TABLE_HEADER
    NxiGetMethodIdFn get_method_id;
    NxiGetMethodIdExplicitFn get_method_id_explicit;
    NXI_TABLE_4_OPERATIONS
    void* reserved[10];
} NxiFunctionTable40000;

typedef struct NxiFunctionTable40100 {
    NXI_TABLE_HEADER
    NxiGetMethodIdArtificialFn get_method_id;
    NxiGetMethodIdExplicitArtificialFn get_method_id_explicit;
    NXI_TABLE_4_OPERATIONS
    NxiLogFn log;
    NxiExitExceptionFn exit_exception;
    void* reserved[10];
} NxiFunctionTable40100;

typedef struct NxiFunctionTable60300 {
    NXI_TABLE_HEADER
    NxiGetMethodIdArtificialFn get_method_id;
    NxiGetMethodIdExplicitArtificialFn get_method_id_explicit;
    NXI_TABLE_4_OPERATIONS
    NxiLogFn log;
    NxiExitExceptionFn exit_exception;
    NxiExitTestNodeFn exit_test_node;
    void* reserved[10];
} NxiFunctionTable60300;

#undef NXI_TABLE_HEADER
#undef NXI_TABLE_3_OPERATIONS
#undef NXI_TABLE_4_OPERATIONS

/* A new table of the given version served by a new agent, or NULL (unsupported version, or the
 * agent could not start; the agent's log says why). options: option_count strings of the form
 * name=value, read and not kept. Without a collector the agent still starts after its
 * configured wait; the operations then send nothing. */
NxiFunctionTable* getNXI(int32_t version, int32_t option_count, const char* const* options);
/* Shuts the table's agent down and frees the table. NULL is ignored. */
void releaseNXI(NxiFunctionTable* table);
/* Replaces the table's agent by a new one that takes over its configuration (for example in a
 * child process that inherited the table) and returns the table; NULL for a NULL table or one
 * without agent (the table is left alone), and NULL after a failure, which frees the table: do
 * not use it again then. */
NxiFunctionTable* reinitializeNXI(NxiFunctionTable* table);

#ifdef __cplusplus
}
#endif

#endif /* QVNXI_H */
