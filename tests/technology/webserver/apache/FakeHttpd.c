/* A stand-in for the server's own library in the Apache bootstrap's in-process tests: it reports
 * the revision in QV_FAKE_REVISION ("major.minor.patch"; unset: 1.3.0) and the description in
 * QV_FAKE_DESCRIPTION (unset: null), and offers the server functions the stand-in agent module
 * links against (registering a handler is recorded, the response functions do nothing). */
#include <stdio.h>
#include <stdlib.h>

#include <httpd.h>
#include <http_config.h>
#include <http_protocol.h>

void ap_get_server_revision(ap_version_t* version) {
    const char* text = getenv("QV_FAKE_REVISION");
    version->major = 1;
    version->minor = 3;
    version->patch = 0;
    version->add_string = "fake";
    if (text != NULL) sscanf(text, "%d.%d.%d", &version->major, &version->minor, &version->patch);
}

const char* ap_get_server_description(void) { return getenv("QV_FAKE_DESCRIPTION"); }

static int handlers = 0;

void ap_hook_handler(ap_HOOK_handler_t* handler, const char* const* before, const char* const* after, int order) {
    (void)handler;
    (void)before;
    (void)after;
    (void)order;
    ++handlers;
}

/* The number of handlers registered so far. */
int qvFakeHandlerCount(void) { return handlers; }

void ap_set_content_type(request_rec* request, const char* type) {
    (void)request;
    (void)type;
}

int ap_rprintf(request_rec* request, const char* format, ...) {
    (void)request;
    (void)format;
    return 0;
}
