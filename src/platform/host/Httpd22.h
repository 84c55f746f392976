// What the Apache agent module's 2.2 build sees of an Apache httpd 2.2 server: the module record
// and its command table, the request, connection and filter records the module reads, the hook
// and filter function types, and the server's functions and variables that the module binds by
// name at run time. No httpd 2.2 is installed here: the server (or a test that plays one) defines
// the functions and variables under these names and lays its records out as declared here. The
// portable runtime (pools, tables, buckets, hook orders) is the installed APR 1.
//
// The module record is laid out field by field as the 2.2 server reads it; the request,
// connection and filter records carry the members the module uses, in this layer's own order.
#pragma once

#include <apr_buckets.h>
#include <apr_hooks.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_portable.h>
#include <apr_tables.h>
#include <apr_uri.h>

extern "C" {

// The module interface number of the 2.2 releases and the cookie a 2.2 record carries ("AP22").
#define QV_HTTPD22_MODULE_MAGIC_NUMBER 20051115
#define QV_HTTPD22_MODULE_MAGIC_COOKIE 0x41503232UL

// Hook and handler results.
#define OK 0
#define DECLINED (-1)

// Where a directive may appear: everywhere.
#define OR_ALL 31

typedef struct process_rec process_rec;
typedef struct server_rec server_rec;
typedef struct cmd_parms_struct cmd_parms;
typedef struct ap_conf_vector_t ap_conf_vector_t;
typedef struct scoreboard scoreboard;
typedef struct global_score global_score;
typedef struct process_score process_score;
typedef struct worker_score worker_score;
typedef struct ap_filter_t ap_filter_t;
typedef struct ap_filter_rec_t ap_filter_rec_t;
typedef struct conn_rec conn_rec;
typedef struct request_rec request_rec;

// A directive's handler, called with the arguments its argument form gives.
typedef const char* (*cmd_func)();

// How a directive takes its arguments.
enum cmd_how : int { RAW_ARGS = 0, TAKE1 = 1 };

typedef struct command_struct {
    const char* name;
    cmd_func func;
    void* cmd_data;
    int req_override;
    enum cmd_how args_how;
    const char* errmsg;
} command_rec;

// The module record: the server checks version and magic, assigns module_index and calls
// register_hooks for every configuration pass.
typedef struct module_struct {
    int version;
    int minor_version;
    int module_index;
    const char* name;
    void* dynamic_load_handle;
    struct module_struct* next;
    unsigned long magic;
    void (*rewrite_args)(process_rec* process);
    void* (*create_dir_config)(apr_pool_t* pool, char* directory);
    void* (*merge_dir_config)(apr_pool_t* pool, void* base, void* added);
    void* (*create_server_config)(apr_pool_t* pool, server_rec* server);
    void* (*merge_server_config)(apr_pool_t* pool, void* base, void* added);
    const command_rec* cmds;
    void (*register_hooks)(apr_pool_t* pool);
} module;

// A module's entry in a configuration vector (one slot per module index).
inline void* ap_get_module_config(const ap_conf_vector_t* vector, const module* owner) {
    return reinterpret_cast<void* const*>(vector)[owner->module_index];
}
inline void ap_set_module_config(ap_conf_vector_t* vector, const module* owner, void* value) {
    reinterpret_cast<void**>(vector)[owner->module_index] = value;
}

// Filter kinds, in chain order; a filter of a lower kind runs before one of a higher kind.
enum ap_filter_type : int {
    AP_FTYPE_RESOURCE = 10,
    AP_FTYPE_CONTENT_SET = 20,
    AP_FTYPE_PROTOCOL = 30,
    AP_FTYPE_TRANSCODE = 40,
    AP_FTYPE_CONNECTION = 50,
    AP_FTYPE_NETWORK = 60
};

// How an input filter is asked to read.
enum ap_input_mode_t : int { AP_MODE_READBYTES = 0 };

typedef apr_status_t (*ap_out_filter_func)(ap_filter_t* filter, apr_bucket_brigade* brigade);
typedef apr_status_t (*ap_in_filter_func)(ap_filter_t* filter, apr_bucket_brigade* brigade, ap_input_mode_t mode,
                                          apr_read_type_e block, apr_off_t readBytes);
typedef int (*ap_init_filter_func)(ap_filter_t* filter);

// A registered filter.
struct ap_filter_rec_t {
    const char* name;
    union {
        ap_out_filter_func out_func;
        ap_in_filter_func in_func;
    } filter_func;
    ap_init_filter_func filter_init_func;
    ap_filter_type ftype;
    ap_filter_rec_t* next;
};

// One filter instance in a request's or connection's chain.
struct ap_filter_t {
    ap_filter_rec_t* frec;
    void* ctx;
    ap_filter_t* next;
    request_rec* r;
    conn_rec* c;
};

struct conn_rec {
    apr_pool_t* pool;
    server_rec* base_server;
    apr_sockaddr_t* local_addr;
    // The client's end of the connection.
    apr_sockaddr_t* remote_addr;
    apr_bucket_alloc_t* bucket_alloc;
    ap_filter_t* input_filters;
    ap_filter_t* output_filters;
};

struct request_rec {
    apr_pool_t* pool;
    conn_rec* connection;
    server_rec* server;
    // The chain of internal redirects, and the main request of a sub-request.
    request_rec* next;
    request_rec* prev;
    request_rec* main;
    // The request line; null when none was read.
    char* the_request;
    int proxyreq;
    const char* protocol;
    const char* hostname;
    const char* status_line;
    int status;
    const char* method;
    apr_off_t bytes_sent;
    apr_off_t read_length;
    apr_table_t* headers_in;
    apr_table_t* headers_out;
    apr_table_t* notes;
    const char* content_type;
    const char* content_encoding;
    char* uri;
    char* filename;
    apr_uri_t parsed_uri;
    ap_conf_vector_t* request_config;
    ap_filter_t* output_filters;
    ap_filter_t* input_filters;
    ap_filter_t* proto_output_filters;
    ap_filter_t* proto_input_filters;
};

// The scoreboard as a 2.2 server keeps it in shared memory: the global record, one record per
// process and one per worker thread.
typedef int ap_generation_t;
struct global_score {
    int server_limit;
    int thread_limit;
    int sb_type;
    ap_generation_t running_generation;
    apr_time_t restart_time;
    int lb_limit;
};
struct process_score {
    pid_t pid;
    ap_generation_t generation;
    int sb_type;
    int quiescing;
};
struct worker_score {
    int thread_num;
    apr_os_thread_t tid;
    unsigned char status;
    unsigned long access_count;
    apr_off_t bytes_served;
    unsigned long my_access_count;
    apr_off_t my_bytes_served;
    apr_off_t conn_bytes;
    unsigned short conn_count;
    apr_time_t start_time;
    apr_time_t stop_time;
    apr_time_t times[4];  // the process times of the request
    apr_time_t last_used;
    char client[32];
    char request[64];
    char vhost[32];
};
struct scoreboard {
    global_score* global;
    process_score* parent;
    worker_score** servers;
    void* balancers;
};

// The hooks' function types.
typedef int ap_HOOK_post_config_t(apr_pool_t* configuration, apr_pool_t* log, apr_pool_t* temporary,
                                  server_rec* server);
typedef void ap_HOOK_child_init_t(apr_pool_t* pool, server_rec* server);
typedef int ap_HOOK_monitor_t(apr_pool_t* pool);
typedef int ap_HOOK_create_request_t(request_rec* record);
typedef int ap_HOOK_post_read_request_t(request_rec* record);
typedef int ap_HOOK_fixups_t(request_rec* record);
typedef int ap_HOOK_handler_t(request_rec* record);
typedef int ap_HOOK_log_transaction_t(request_rec* record);

// The server's functions and variables the module binds.
ap_filter_t* ap_add_output_filter_handle(ap_filter_rec_t* filter, void* context, request_rec* record,
                                         conn_rec* connection);
ap_filter_t* ap_add_input_filter_handle(ap_filter_rec_t* filter, void* context, request_rec* record,
                                        conn_rec* connection);
int ap_exists_config_define(const char* name);
ap_filter_rec_t* ap_get_input_filter_handle(const char* name);
ap_filter_rec_t* ap_get_output_filter_handle(const char* name);
void ap_hook_child_init(ap_HOOK_child_init_t* function, const char* const* predecessors, const char* const* successors,
                        int order);
void ap_hook_create_request(ap_HOOK_create_request_t* function, const char* const* predecessors,
                            const char* const* successors, int order);
void ap_hook_fixups(ap_HOOK_fixups_t* function, const char* const* predecessors, const char* const* successors,
                    int order);
void ap_hook_handler(ap_HOOK_handler_t* function, const char* const* predecessors, const char* const* successors,
                     int order);
void ap_hook_log_transaction(ap_HOOK_log_transaction_t* function, const char* const* predecessors,
                             const char* const* successors, int order);
void ap_hook_post_config(ap_HOOK_post_config_t* function, const char* const* predecessors,
                         const char* const* successors, int order);
void ap_hook_post_read_request(ap_HOOK_post_read_request_t* function, const char* const* predecessors,
                               const char* const* successors, int order);
void ap_hook_monitor(ap_HOOK_monitor_t* function, const char* const* predecessors, const char* const* successors,
                     int order);
apr_status_t ap_pass_brigade(ap_filter_t* next, apr_bucket_brigade* brigade);
ap_filter_rec_t* ap_register_output_filter(const char* name, ap_out_filter_func function,
                                           ap_init_filter_func initialise, ap_filter_type type);
ap_filter_rec_t* ap_register_input_filter(const char* name, ap_in_filter_func function, ap_init_filter_func initialise,
                                          ap_filter_type type);
int ap_rwrite(const void* bytes, int length, request_rec* record);
void ap_remove_output_filter(ap_filter_t* filter);
void ap_remove_input_filter(ap_filter_t* filter);
const char* ap_get_server_version(void);
apr_status_t ap_mpm_query(int query, int* result);
extern scoreboard* ap_scoreboard_image;
process_score* ap_get_scoreboard_process(int child);
worker_score* ap_get_scoreboard_worker(int child, int thread);
extern int ap_extended_status;
apr_status_t ap_get_brigade(ap_filter_t* filter, apr_bucket_brigade* brigade, ap_input_mode_t mode,
                            apr_read_type_e block, apr_off_t readBytes);
extern module* ap_prelinked_modules[];
extern module* ap_top_module;
}
