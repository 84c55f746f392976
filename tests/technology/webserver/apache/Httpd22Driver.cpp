// An Apache httpd 2.2 server of the tests' own, as far as a module's loading and registration go:
// the program defines the server's functions and variables of the 2.2 layer and exports them by
// name (its dynamic list), as the server's main program does. It loads the module library named
// on its command line, checks the module record's interface number and cookie, assigns the module
// index, lists the record and its directives, calls the register-hooks function and writes down
// every hook and filter registered, in order.
//
//   httpd <module library> <record file> [deflate]
//
// With "deflate" the server has loaded its compression modules before this one: a module named
// "mod_filter.c" is in its module list and it knows the output filter "deflate".
//
// Record file lines: "record <version> <minor> <index> <magic> <name>", "handlers <the record's
// configuration handlers that are set, or none>", "directive <name> <allowed in> <argument form>
// <help>", then either "refused" or the registrations (see Registrations.h) followed by "heap held
// <bytes>" (the most the heap held above its size before registration while the module
// registered, sampled at each registration and each write to the standard error stream) and "heap
// kept <bytes>" (above that size after registration). When the module registered the
// configuration hooks, the server then runs the first configuration pass of a process that does
// not serve: "post_config <result>" and "monitor <result>". The standard error stream reaches file
// descriptor 2 unchanged. Every other server function aborts the program: this server plays no
// requests.
//
// Exit status: 0 loaded and registered (or refused), 2 usage, 3 the library or its record could
// not be loaded.
#include <apr_general.h>
#include <dlfcn.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/Httpd22.h"
#include "technology/webserver/apache/Registrations.h"

extern "C" {
// The sanitizers' count of the bytes in use, when the program runs under one.
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace {

FILE* recordFile = nullptr;
size_t heapBefore = 0;
size_t heapHeld = 0;

ap_HOOK_post_config_t* postConfigHook = nullptr;
ap_HOOK_monitor_t* monitorHook = nullptr;

constexpr int MAX_FILTERS = 16;
ap_filter_rec_t filters[MAX_FILTERS];
int filterCount = 0;

size_t heapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void sampleHeap() {
    const size_t now = heapInUse();
    if (now > heapBefore && now - heapBefore > heapHeld) heapHeld = now - heapBefore;
}

void record(const std::string& line) {
    std::fprintf(recordFile, "%s\n", line.c_str());
    std::fflush(recordFile);
}

[[noreturn]] void unplayed(const char* function) {
    const std::string text = std::string("httpd: ") + function + " is not played by this server\n";
    ssize_t written = write(2, text.data(), text.size());
    (void)written;
    std::abort();
}

// The standard error stream: sampled, then passed on to descriptor 2.
ssize_t writeStandardError(void*, const char* bytes, size_t length) {
    sampleHeap();
    size_t done = 0;
    while (done < length) {
        const ssize_t written = write(2, bytes + done, length - done);
        if (written <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

void hook(const char* name, int order) {
    sampleHeap();
    record(testsupport::apache::hookLine(name, order));
}

ap_filter_rec_t* registerFilter(const char* direction, const char* name, ap_init_filter_func initialise,
                                ap_filter_type type) {
    sampleHeap();
    record(testsupport::apache::filterLine(direction, name, static_cast<int>(type), initialise != nullptr));
    if (filterCount == MAX_FILTERS) unplayed("a seventeenth filter registration");
    ap_filter_rec_t* filter = &filters[filterCount++];
    filter->name = name;
    filter->filter_init_func = initialise;
    filter->ftype = type;
    return filter;
}

ap_filter_rec_t* findFilter(const char* name, bool output) {
    for (int i = 0; i < filterCount; ++i) {
        if ((filters[i].filter_func.out_func != nullptr) == output && name != nullptr &&
            strcasecmp(filters[i].name, name) == 0) {
            return &filters[i];
        }
    }
    return nullptr;
}

apr_status_t passOn(ap_filter_t*, apr_bucket_brigade*) { unplayed("the deflate filter"); }

}  // namespace

extern "C" {

scoreboard* ap_scoreboard_image = nullptr;
int ap_extended_status = 0;
module* ap_prelinked_modules[] = {nullptr};
module* ap_top_module = nullptr;

ap_filter_t* ap_add_output_filter_handle(ap_filter_rec_t*, void*, request_rec*, conn_rec*) {
    unplayed("ap_add_output_filter_handle");
}
ap_filter_t* ap_add_input_filter_handle(ap_filter_rec_t*, void*, request_rec*, conn_rec*) {
    unplayed("ap_add_input_filter_handle");
}
int ap_exists_config_define(const char*) { return 0; }
ap_filter_rec_t* ap_get_input_filter_handle(const char* name) { return findFilter(name, false); }
ap_filter_rec_t* ap_get_output_filter_handle(const char* name) { return findFilter(name, true); }

void ap_hook_child_init(ap_HOOK_child_init_t*, const char* const*, const char* const*, int order) {
    hook("child_init", order);
}
void ap_hook_create_request(ap_HOOK_create_request_t*, const char* const*, const char* const*, int order) {
    hook("create_request", order);
}
void ap_hook_fixups(ap_HOOK_fixups_t*, const char* const*, const char* const*, int order) { hook("fixups", order); }
void ap_hook_handler(ap_HOOK_handler_t*, const char* const*, const char* const*, int order) { hook("handler", order); }
void ap_hook_log_transaction(ap_HOOK_log_transaction_t*, const char* const*, const char* const*, int order) {
    hook("log_transaction", order);
}
void ap_hook_post_config(ap_HOOK_post_config_t* function, const char* const*, const char* const*, int order) {
    hook("post_config", order);
    postConfigHook = function;
}
void ap_hook_post_read_request(ap_HOOK_post_read_request_t*, const char* const*, const char* const*, int order) {
    hook("post_read_request", order);
}
void ap_hook_monitor(ap_HOOK_monitor_t* function, const char* const*, const char* const*, int order) {
    hook("monitor", order);
    monitorHook = function;
}

ap_filter_rec_t* ap_register_output_filter(const char* name, ap_out_filter_func function,
                                           ap_init_filter_func initialise, ap_filter_type type) {
    ap_filter_rec_t* filter = registerFilter("output", name, initialise, type);
    filter->filter_func.out_func = function;
    return filter;
}
ap_filter_rec_t* ap_register_input_filter(const char* name, ap_in_filter_func function, ap_init_filter_func initialise,
                                          ap_filter_type type) {
    ap_filter_rec_t* filter = registerFilter("input", name, initialise, type);
    filter->filter_func.in_func = function;
    return filter;
}

apr_status_t ap_pass_brigade(ap_filter_t*, apr_bucket_brigade*) { unplayed("ap_pass_brigade"); }
int ap_rwrite(const void*, int, request_rec*) { unplayed("ap_rwrite"); }
void ap_remove_output_filter(ap_filter_t*) { unplayed("ap_remove_output_filter"); }
void ap_remove_input_filter(ap_filter_t*) { unplayed("ap_remove_input_filter"); }
const char* ap_get_server_version(void) { return "Apache/2.2.34 (played)"; }
apr_status_t ap_mpm_query(int, int*) { unplayed("ap_mpm_query"); }
process_score* ap_get_scoreboard_process(int) { unplayed("ap_get_scoreboard_process"); }
worker_score* ap_get_scoreboard_worker(int, int) { unplayed("ap_get_scoreboard_worker"); }
apr_status_t ap_get_brigade(ap_filter_t*, apr_bucket_brigade*, ap_input_mode_t, apr_read_type_e, apr_off_t) {
    unplayed("ap_get_brigade");
}

}  // extern "C"

int main(int argc, char** argv) {
    const bool compression = argc == 4 && std::strcmp(argv[3], "deflate") == 0;
    if (argc != 3 && !compression) {
        std::fprintf(stderr, "usage: %s <module library> <record file> [deflate]\n", argv[0]);
        return 2;
    }
    // A server that starts afresh: no process of it has been marked by the module yet.
    unsetenv("QV_ISBOOTSTRAPPED");
    recordFile = std::fopen(argv[2], "w");
    if (recordFile == nullptr) return 2;
    cookie_io_functions_t standardError = {nullptr, &writeStandardError, nullptr, nullptr};
    FILE* sampled = fopencookie(nullptr, "w", standardError);
    if (sampled == nullptr) return 2;
    setvbuf(sampled, nullptr, _IONBF, 0);
    stderr = sampled;

    apr_initialize();
    apr_pool_t* configuration = nullptr;
    apr_pool_create(&configuration, nullptr);

    static module filterModule = {};
    if (compression) {
        filterModule.name = "mod_filter.c";
        ap_top_module = &filterModule;
        ap_filter_rec_t* deflate = &filters[filterCount++];
        deflate->name = "deflate";
        deflate->filter_func.out_func = &passOn;
        deflate->ftype = AP_FTYPE_CONTENT_SET;
    }

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    module* loaded = library != nullptr ? static_cast<module*>(dlsym(library, "qvagent_module")) : nullptr;
    if (loaded == nullptr) {
        std::fprintf(stderr, "httpd: cannot load %s: %s\n", argv[1], dlerror());
        return 3;
    }
    char magic[32];
    std::snprintf(magic, sizeof(magic), "0x%08lx", loaded->magic);
    record("record " + std::to_string(loaded->version) + " " + std::to_string(loaded->minor_version) + " " +
           std::to_string(loaded->module_index) + " " + magic + " " + (loaded->name != nullptr ? loaded->name : ""));
    std::string handlers;
    const struct {
        const char* name;
        bool set;
    } configurationHandlers[] = {
        {"rewrite_args", loaded->rewrite_args != nullptr},
        {"create_dir_config", loaded->create_dir_config != nullptr},
        {"merge_dir_config", loaded->merge_dir_config != nullptr},
        {"create_server_config", loaded->create_server_config != nullptr},
        {"merge_server_config", loaded->merge_server_config != nullptr},
    };
    for (const auto& handler : configurationHandlers) {
        if (handler.set) handlers += std::string(" ") + handler.name;
    }
    record("handlers" + (handlers.empty() ? std::string(" none") : handlers));
    for (const command_rec* command = loaded->cmds; command != nullptr && command->name != nullptr; ++command) {
        record(std::string("directive ") + command->name + " " + std::to_string(command->req_override) + " " +
               std::to_string(static_cast<int>(command->args_how)) + " " +
               (command->errmsg != nullptr ? command->errmsg : ""));
    }
    if (loaded->version != QV_HTTPD22_MODULE_MAGIC_NUMBER || loaded->magic != QV_HTTPD22_MODULE_MAGIC_COOKIE ||
        loaded->register_hooks == nullptr) {
        record("refused");
        return 0;
    }
    loaded->module_index = 0;
    loaded->next = ap_top_module;
    ap_top_module = loaded;

    heapBefore = heapInUse();
    loaded->register_hooks(configuration);
    const size_t after = heapInUse();
    record("heap held " + std::to_string(heapHeld));
    record("heap kept " + std::to_string(after > heapBefore ? after - heapBefore : 0));
    if (postConfigHook != nullptr) {
        record("post_config " + std::to_string(postConfigHook(configuration, configuration, configuration, nullptr)));
    }
    if (monitorHook != nullptr) record("monitor " + std::to_string(monitorHook(configuration)));

    apr_pool_destroy(configuration);
    std::fclose(recordFile);
    return 0;
}
