/* The floor under the Apache agent's capture in scripts/bench-web: an httpd module that does for
 * every request only what the report protocol costs it, two datagrams to a reader on loopback,
 * one of the entry record's size when the request's headers have been read and one of the exit
 * record's size when it is logged (the agent's two moments), each with one send() on a UDP socket
 * that every child connects once, MSG_DONTWAIT as the agent's sink sends.
 *   QvFloorPort <port>             the reader's UDP port on 127.0.0.1
 *   QvFloorSizes <entry> <exit>    the two datagrams' sizes in bytes (1 to 65500)
 * Sends that fail are counted; a child that ends with some logs "floor: %lu datagrams not sent". */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httpd.h>
/* after httpd.h, which they build on */
#include <http_config.h>
#include <http_log.h>
#include <http_protocol.h>

#define FLOOR_EXPORT __attribute__((visibility("default")))
#define FLOOR_MAX 65500

FLOOR_EXPORT module qvfloor_module;

static int port;
static long sizes[2] = {260, 180};
static int socketFd = -1;
static unsigned char payload[FLOOR_MAX];
static unsigned long notSent;

static const char* setPort(cmd_parms* parameters, void* configuration, const char* value) {
    (void)parameters;
    (void)configuration;
    port = atoi(value);
    return port > 0 && port < 65536 ? NULL : "QvFloorPort: a port from 1 to 65535";
}

static const char* setSizes(cmd_parms* parameters, void* configuration, const char* entry, const char* exit) {
    (void)parameters;
    (void)configuration;
    sizes[0] = atol(entry);
    sizes[1] = atol(exit);
    if (sizes[0] < 1 || sizes[0] > FLOOR_MAX || sizes[1] < 1 || sizes[1] > FLOOR_MAX)
        return "QvFloorSizes: two sizes from 1 to 65500";
    return NULL;
}

static void sendDatagram(long size) {
    if (socketFd < 0) {
        __atomic_add_fetch(&notSent, 1, __ATOMIC_RELAXED);
        return;
    }
    ssize_t sent;
    do {
        sent = send(socketFd, payload, (size_t)size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != (ssize_t)size) __atomic_add_fetch(&notSent, 1, __ATOMIC_RELAXED);
}

static int onRequestRead(request_rec* request) {
    if (request->main == NULL) sendDatagram(sizes[0]);
    return DECLINED;
}

static int onLog(request_rec* request) {
    if (request->main == NULL) sendDatagram(sizes[1]);
    return DECLINED;
}

static apr_status_t onChildExit(void* data) {
    server_rec* server = data;
    if (notSent > 0) ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server, "floor: %lu datagrams not sent", notSent);
    if (socketFd >= 0) close(socketFd);
    socketFd = -1;
    return APR_SUCCESS;
}

static void onChildInit(apr_pool_t* pool, server_rec* server) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The first bytes as a record's: the version 20130703 and the size are not read by the reader. */
    payload[0] = 0x01;
    payload[1] = 0x33;
    payload[2] = 0x2B;
    payload[3] = 0x8F;
    socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd >= 0 && connect(socketFd, (struct sockaddr*)&address, sizeof(address)) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, server, "floor: cannot connect to 127.0.0.1:%d", port);
        close(socketFd);
        socketFd = -1;
    }
    apr_pool_cleanup_register(pool, server, onChildExit, apr_pool_cleanup_null);
}

static void registerHooks(apr_pool_t* pool) {
    (void)pool;
    ap_hook_child_init(onChildInit, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(onRequestRead, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_log_transaction(onLog, NULL, NULL, APR_HOOK_REALLY_LAST);
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("QvFloorPort", setPort, NULL, RSRC_CONF, "the reader's UDP port on 127.0.0.1"),
    AP_INIT_TAKE2("QvFloorSizes", setSizes, NULL, RSRC_CONF, "the entry and exit datagrams' sizes"),
    {.name = NULL},
};

module qvfloor_module = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, commands, registerHooks, 0,
};
