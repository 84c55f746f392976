// The server's functions and variables as the Apache agent module reaches them: the module links
// against nothing of the server, so every entry is looked up by name in the server's libraries
// that are already loaded (the main program through the loader's global scope, libapr-1 and
// libaprutil-1) and kept in one process-wide table. Entries are bound in table order, once; a
// call binds only those still null.
//
// Threads: bound at hook registration on the server's configuration thread; read-only afterwards.
#pragma once

// The 2.2 build (QV_APACHE_22) sees the server through the 2.2 layer, the 2.4 build through the
// installed httpd headers.
#if defined(QV_APACHE_22)
#include <apr_strings.h>

#include "platform/host/Httpd22.h"
#else
// clang-format off
#include <httpd.h>
#include <http_config.h>
#include <http_protocol.h>
#include <http_core.h>
#include <http_request.h>
#include <util_filter.h>
#include <ap_mpm.h>
#include <mpm_common.h>
#include <scoreboard.h>
#include <apr_buckets.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
// clang-format on
#endif

#include <cstdint>
#include <exception>
#include <string>

namespace technology::apache {

// A symbol that no listed library exports.
class ResolveError : public std::exception {
public:
    explicit ResolveError(const char* symbol);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Where an entry is looked up.
enum class LibraryList { SERVER, RUNTIME, RUNTIME_UTILITIES };

// The library names of a list, in lookup order, and their number.
const char* const* libraryNames(LibraryList list, int32_t& count);

using GetServerText = const char* (*)();
using GetWorkerByIndexes = worker_score* (*)(int, int);

// X(member, symbol, list, words): the entries in binding order. words is the number of 32-bit
// argument words (-1: the name is looked up as it stands); this platform always looks up plain
// names.
#define QV_APACHE_SERVER_FUNCTIONS(X)                                                              \
    X(ap_add_output_filter_handle, decltype(&::ap_add_output_filter_handle), SERVER, 4)            \
    X(ap_add_input_filter_handle, decltype(&::ap_add_input_filter_handle), SERVER, 4)              \
    X(ap_exists_config_define, decltype(&::ap_exists_config_define), SERVER, 1)                    \
    X(ap_get_input_filter_handle, decltype(&::ap_get_input_filter_handle), SERVER, 1)              \
    X(ap_get_output_filter_handle, decltype(&::ap_get_output_filter_handle), SERVER, 1)            \
    X(ap_hook_child_init, decltype(&::ap_hook_child_init), SERVER, 4)                              \
    X(ap_hook_create_request, decltype(&::ap_hook_create_request), SERVER, 4)                      \
    X(ap_hook_fixups, decltype(&::ap_hook_fixups), SERVER, 4)                                      \
    X(ap_hook_handler, decltype(&::ap_hook_handler), SERVER, 4)                                    \
    X(ap_hook_log_transaction, decltype(&::ap_hook_log_transaction), SERVER, 4)                    \
    X(ap_hook_post_config, decltype(&::ap_hook_post_config), SERVER, 4)                            \
    X(ap_hook_post_read_request, decltype(&::ap_hook_post_read_request), SERVER, 4)                \
    X(ap_hook_monitor, decltype(&::ap_hook_monitor), SERVER, 4)                                    \
    X(ap_pass_brigade, decltype(&::ap_pass_brigade), SERVER, 2)                                    \
    X(ap_register_output_filter, decltype(&::ap_register_output_filter), SERVER, 4)                \
    X(ap_register_input_filter, decltype(&::ap_register_input_filter), SERVER, 4)                  \
    X(ap_rwrite, decltype(&::ap_rwrite), SERVER, 3)                                                \
    X(ap_remove_output_filter, decltype(&::ap_remove_output_filter), SERVER, 1)                    \
    X(ap_remove_input_filter, decltype(&::ap_remove_input_filter), SERVER, 1)                      \
    X(apr_bucket_alloc_create, decltype(&::apr_bucket_alloc_create), RUNTIME_UTILITIES, -1)        \
    X(apr_bucket_pool_create, decltype(&::apr_bucket_pool_create), RUNTIME_UTILITIES, 4)           \
    X(apr_palloc, decltype(&::apr_palloc), RUNTIME, 2)                                             \
    X(apr_pool_cleanup_register, decltype(&::apr_pool_cleanup_register), RUNTIME, 4)               \
    X(apr_pool_userdata_get, decltype(&::apr_pool_userdata_get), RUNTIME, 3)                       \
    X(apr_pool_userdata_set, decltype(&::apr_pool_userdata_set), RUNTIME, 4)                       \
    X(apr_pool_cleanup_for_exec, decltype(&::apr_pool_cleanup_for_exec), RUNTIME, 0)               \
    X(apr_pstrmemdup, decltype(&::apr_pstrmemdup), RUNTIME, 3)                                     \
    X(apr_sockaddr_ip_get, decltype(&::apr_sockaddr_ip_get), RUNTIME, 2)                           \
    X(apr_table_add, decltype(&::apr_table_add), RUNTIME, 3)                                       \
    X(apr_table_do, decltype(&::apr_table_do), RUNTIME, -1)                                        \
    X(apr_table_get, decltype(&::apr_table_get), RUNTIME, 2)                                       \
    X(apr_table_set, decltype(&::apr_table_set), RUNTIME, 3)                                       \
    X(apr_table_unset, decltype(&::apr_table_unset), RUNTIME, 2)                                   \
    X(apr_bucket_type_eos, const apr_bucket_type_t*, RUNTIME_UTILITIES, -1)                        \
    X(apr_pstrdup, decltype(&::apr_pstrdup), RUNTIME, 2)                                           \
    X(apr_bucket_flush_create, decltype(&::apr_bucket_flush_create), RUNTIME_UTILITIES, 1)         \
    X(apr_bucket_transient_create, decltype(&::apr_bucket_transient_create), RUNTIME_UTILITIES, 3) \
    X(apr_bucket_heap_create, decltype(&::apr_bucket_heap_create), RUNTIME_UTILITIES, 4)           \
    X(ap_get_server_version, GetServerText, SERVER, 0)                                             \
    X(ap_mpm_query, decltype(&::ap_mpm_query), SERVER, 2)                                          \
    X(ap_scoreboard_image, scoreboard**, SERVER, -1)                                               \
    X(ap_get_scoreboard_process, decltype(&::ap_get_scoreboard_process), SERVER, 1)                \
    X(ap_get_scoreboard_worker_from_indexes, GetWorkerByIndexes, SERVER, 2)                        \
    X(ap_extended_status, int*, SERVER, -1)                                                        \
    X(apr_brigade_create, decltype(&::apr_brigade_create), RUNTIME_UTILITIES, 2)                   \
    X(apr_brigade_destroy, decltype(&::apr_brigade_destroy), RUNTIME_UTILITIES, 1)                 \
    X(apr_brigade_cleanup, decltype(&::apr_brigade_cleanup), RUNTIME_UTILITIES, 1)                 \
    X(apr_brigade_flatten, decltype(&::apr_brigade_flatten), RUNTIME_UTILITIES, 3)                 \
    X(ap_get_brigade, decltype(&::ap_get_brigade), SERVER, 6)                                      \
    X(ap_prelinked_modules, module**, SERVER, -1)                                                  \
    X(ap_top_module, module**, SERVER, -1)

// One pointer per entry, null until bound. The variables are the addresses of the server's
// variables (ap_prelinked_modules: the first element of the server's array).
struct ServerFunctionTable {
#define QV_APACHE_MEMBER(member, type, list, words) type member = nullptr;
    QV_APACHE_SERVER_FUNCTIONS(QV_APACHE_MEMBER)
#undef QV_APACHE_MEMBER
};

// The process's table.
ServerFunctionTable& serverFunctions();
// The short name the module's files call it by.
inline ServerFunctionTable& server() { return serverFunctions(); }

// Answers the address of symbol in the first library of the list that is loaded and exports it,
// or null.
using SymbolLookup = void* (*)(const char* symbol, LibraryList list);

// The lookup over the libraries loaded in the process (nothing is loaded, no reference is kept).
void* findLoadedServerSymbol(const char* symbol, LibraryList list);

// One entry through lookup; throws ResolveError when no library has it. A variable of the
// runtime's libraries is taken from the main program first when it holds a copy of it: a program
// that refers to a library's variable gets its own copy at load time (a copy relocation), and the
// library's code then uses that copy too, never the definition in the library itself.
void* resolveServerFunction(const char* name, int32_t words, LibraryList list, SymbolLookup lookup,
                            bool variable = false);

// Binds every entry of table still null, in table order, through lookup. Entry
// ap_get_server_version falls back to ap_get_server_description, entry
// ap_get_scoreboard_worker_from_indexes to ap_get_scoreboard_worker. The first entry that cannot
// be bound ends the binding with "Could not resolve all symbols: <error>" on the standard error
// stream and false; entries bound before stay bound.
bool resolveServerFunctions(ServerFunctionTable& table, SymbolLookup lookup);
// The process's table through the loaded libraries.
bool resolveServerFunctions();

}  // namespace technology::apache
