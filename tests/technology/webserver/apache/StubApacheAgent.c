/* A stand-in Apache agent module for the bootstrap's Apache tests. Its record's first directive,
 * ApacheNodeName, keeps the node name; VantorilConfig, the newer product's option string, is
 * recorded. Its register-hooks function records the call in the file named by QV_STUB_RECORD and
 * adds a handler that answers "/qvstub" with the node name and the name of the record it
 * registered under (moduleToUse). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <httpd.h>
#include <http_config.h>
#include <http_protocol.h>

#define STUB_EXPORT __attribute__((visibility("default")))

STUB_EXPORT module qvagent_module;
STUB_EXPORT module* moduleToUse = &qvagent_module;

static char nodeName[256] = "(none)";

static void record(const char* text, const char* value) {
    const char* path = getenv("QV_STUB_RECORD");
    if (path == NULL) return;
    FILE* file = fopen(path, "a");
    if (file == NULL) return;
    fprintf(file, "%s %s\n", text, value != NULL ? value : "(null)");
    fclose(file);
}

static const char* setNodeName(cmd_parms* parameters, void* configuration, const char* value) {
    (void)parameters;
    (void)configuration;
    snprintf(nodeName, sizeof(nodeName), "%s", value);
    record("ApacheNodeName", value);
    return NULL;
}

static const char* setVantorilConfig(cmd_parms* parameters, void* configuration, const char* value) {
    (void)parameters;
    (void)configuration;
    record("VantorilConfig", value);
    return NULL;
}

static int answer(request_rec* request) {
    if (strcmp(request->uri, "/qvstub") != 0) return DECLINED;
    ap_set_content_type(request, "text/plain");
    ap_rprintf(request, "node=%s module=%s\n", nodeName, moduleToUse->name);
    return OK;
}

static void registerHooks(apr_pool_t* pool) {
    (void)pool;
    record("register_hooks", moduleToUse == &qvagent_module ? "own" : "bootstrap");
    ap_hook_handler(answer, NULL, NULL, APR_HOOK_MIDDLE);
}

STUB_EXPORT void setBootstrapAgentPath(const char* path) { record("setBootstrapAgentPath", path); }

static const command_rec commands[] = {
    AP_INIT_TAKE1("ApacheNodeName", setNodeName, NULL, RSRC_CONF | OR_ALL, "node name"),
    AP_INIT_TAKE1("VantorilConfig", setVantorilConfig, NULL, RSRC_CONF, "option string"),
    {.name = NULL},
};

module qvagent_module = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, commands, registerHooks, 0,
};
