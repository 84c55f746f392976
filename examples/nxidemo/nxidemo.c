/* A client and a server linked through the trace tag the client sends with each request.
 *
 *     nxidemo server <collector-port> <storage-dir> <port-file> <requests> [http]
 *     nxidemo client <collector-port> <storage-dir> <server-port> <requests> [pause-us]
 *     nxidemo tags <collector-port> <storage-dir> <requests>
 *     nxidemo customserver <collector-port> <storage-dir> <requests>
 *
 * The server listens on a loopback port (written to <port-file>), and for each request reads
 * the client's 30-byte trace tag and an order number, continues the client's transaction as a
 * server path, and answers the price. The client starts one transaction per request, captures
 * the order number, passes the tag of its outgoing call, and links the call when the answer
 * is back. Both report to the collector on 127.0.0.1:<collector-port>.
 *
 * With "http" the server answers HTTP GET requests instead, one per connection: the tag is the
 * text of the request's X-Quorvanel header, the order number the path's "order=" parameter.
 * The tags form starts one transaction per request as the client does and prints the text of
 * its outgoing call's tag, one line each, for another program to send (the call is linked as
 * made when the line is out).
 *
 * The customserver form serves the orders another program hands it on standard input, one line
 * each: a custom tag in hexadecimal (at most 256 bytes) and an order number; each continues the
 * caller's transaction through its custom tag as a server path, and prints the price. It ends
 * after <requests> lines or at the end of its input.
 *
 * A request count of 0 is a load run: both go on until SIGTERM or SIGINT (the client without a
 * line per order), and the client then prints "nxidemo client: sent <n> transactions". The
 * client waits pause-us microseconds (default 0) after each request. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qvnxi.h"

typedef NxiFunctionTable60300 Nxi;

static volatile sig_atomic_t stopping = 0;

static void on_stop(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

/* Without SA_RESTART, so that a blocked accept or read returns with EINTR. */
static void catch_stop_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
}

static Nxi* start_agent(const char* name, const char* collector_port, const char* storage) {
    char server[64], agent_name[64], storage_option[1024];
    snprintf(server, sizeof server, "server=127.0.0.1:%s", collector_port);
    snprintf(agent_name, sizeof agent_name, "name=%s", name);
    snprintf(storage_option, sizeof storage_option, "storage=%s", storage);
    const char* options[] = {server, agent_name, storage_option, "wait=10", "loglevelcon=warning"};
    Nxi* nxi = (Nxi*)getNXI(NXI_VERSION_60300, 5, options);
    if (nxi == NULL) fprintf(stderr, "nxidemo %s: the agent did not start\n", name);
    return nxi;
}

static int read_all(int fd, void* buffer, size_t n) {
    unsigned char* at = buffer;
    while (n > 0) {
        ssize_t got = read(fd, at, n);
        if (got < 0 && errno == EINTR && !stopping) continue;
        if (got <= 0) return -1;
        at += got;
        n -= (size_t)got;
    }
    return 0;
}

static int write_all(int fd, const void* buffer, size_t n) {
    const unsigned char* at = buffer;
    while (n > 0) {
        ssize_t put = write(fd, at, n);
        if (put < 0 && errno == EINTR && !stopping) continue;
        if (put <= 0) return -1;
        at += put;
        n -= (size_t)put;
    }
    return 0;
}

static void capture_int(Nxi* nxi, int32_t serial, int32_t value) {
    NxiValue v;
    memset(&v, 0, sizeof v);
    v.type = NXI_CAPTURE_INT32;
    v.value.int32_value = value;
    nxi->capture(nxi->agent, serial, &v);
}

static void capture_text(Nxi* nxi, int32_t serial, const char* text) {
    NxiValue v;
    memset(&v, 0, sizeof v);
    v.type = NXI_CAPTURE_STRING;
    v.value.string_value = text;
    v.charset = NXI_CHARSET_ASCII;
    v.length = (int32_t)strlen(text);
    nxi->capture(nxi->agent, serial, &v);
}

/* Enters method (the path's first when first) with one number as its argument: its serial. */
static int32_t enter_with(Nxi* nxi, int32_t method, int32_t first, int32_t argument) {
    const int32_t serial = nxi->get_serial_no(nxi->agent, method, first);
    capture_int(nxi, serial, argument);
    nxi->enter(nxi->agent, method, serial);
    return serial;
}

static int32_t price_of(int32_t order) { return 100 + (order * 37) % 900; }

/* One order on this thread, continuing the transaction of the tag set before (else a transaction
 * of its own): the price. */
static int32_t serve_order(Nxi* nxi, int32_t handle, int32_t lookup, int32_t order, int continued) {
    if (continued) nxi->start_server_chainlet(nxi->agent);
    /* Values captured before enter are the arguments, before exit the result. */
    const int32_t serial = enter_with(nxi, handle, 1, order);
    const int32_t inner = enter_with(nxi, lookup, 0, order);
    const int32_t price = price_of(order);
    capture_int(nxi, inner, price);
    nxi->exit(nxi->agent, lookup, inner);
    capture_int(nxi, serial, price);
    nxi->exit(nxi->agent, handle, serial);
    if (continued) nxi->end_server_chainlet(nxi->agent);
    return price;
}

/* The value of header name in a request head (lines ending in CR LF), at most size - 1
 * characters; an empty text without it. */
static void header_value(const char* head, const char* name, char* value, size_t size) {
    const size_t name_length = strlen(name);
    value[0] = '\0';
    for (const char* line = strstr(head, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
        line += 2;
        if (strncasecmp(line, name, name_length) != 0 || line[name_length] != ':') continue;
        const char* at = line + name_length + 1;
        while (*at == ' ' || *at == '\t') ++at;
        size_t n = 0;
        while (at[n] != '\0' && at[n] != '\r' && n + 1 < size) ++n;
        memcpy(value, at, n);
        value[n] = '\0';
        return;
    }
}

/* One HTTP request on client: its head (at most 8 KiB) read, the order served with the tag of
 * its X-Quorvanel header, the price answered; 400 for a head that is not a GET. */
static void serve_http(Nxi* nxi, int32_t handle, int32_t lookup, int client) {
    char head[8192];
    size_t length = 0;
    while (length + 1 < sizeof head) {
        ssize_t got = read(client, head + length, sizeof head - 1 - length);
        if (got < 0 && errno == EINTR && !stopping) continue;
        if (got <= 0) break;
        length += (size_t)got;
        head[length] = '\0';
        if (strstr(head, "\r\n\r\n") != NULL) break;
    }
    head[length] = '\0';
    char answer[256];
    if (strncmp(head, "GET ", 4) != 0 || strstr(head, "\r\n\r\n") == NULL) {
        snprintf(answer, sizeof answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        write_all(client, answer, strlen(answer));
        return;
    }
    const char* target_end = strchr(head + 4, ' ');
    const char* order_at = strstr(head + 4, "order=");
    const int32_t order = order_at != NULL && (target_end == NULL || order_at < target_end) ? atoi(order_at + 6) : 0;
    char tag[NXI_TAG_STRING_SIZE];
    header_value(head, "X-Quorvanel", tag, sizeof tag);
    const int continued = tag[0] != '\0' && nxi->set_tag_from_string(nxi->agent, tag) == 0;
    if (!continued) fprintf(stderr, "nxidemo server: a request without a readable tag\n");
    const int32_t price = serve_order(nxi, handle, lookup, order, continued);
    char body[32];
    snprintf(body, sizeof body, "price %d\n", price);
    snprintf(answer, sizeof answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
             "Connection: close\r\n\r\n%s", strlen(body), body);
    write_all(client, answer, strlen(answer));
}

static int run_server(const char* collector_port, const char* storage, const char* port_file, int requests,
                      int http) {
    Nxi* nxi = start_agent("nxidemo-server", collector_port, storage);
    if (nxi == NULL) return 1;
    const int32_t handle = nxi->get_method_id(nxi->agent, "handleOrder", "nxidemo.c", 90, "Orders", 0);
    const int32_t lookup = nxi->get_method_id(nxi->agent, "lookupPrice", "nxidemo.c", 91, "Orders", 0);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("nxidemo server: listen");
        releaseNXI((NxiFunctionTable*)nxi);
        return 1;
    }
    char temporary[1024];
    snprintf(temporary, sizeof temporary, "%s.tmp", port_file);
    FILE* f = fopen(temporary, "w");
    if (f == NULL || fprintf(f, "%d\n", ntohs(address.sin_port)) < 0 || fclose(f) != 0 ||
        rename(temporary, port_file) != 0) {
        perror("nxidemo server: port file");
        releaseNXI((NxiFunctionTable*)nxi);
        return 1;
    }

    int served = 0;
    while ((requests == 0 || served < requests) && !stopping) {
        /* The stop signal may reach one of the agent's threads instead of this one: accept only
         * once a connection waits, and look at the flag in between. */
        struct pollfd waiting = {listener, POLLIN, 0};
        const int ready = poll(&waiting, 1, 200);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        int client = ready > 0 ? accept(listener, NULL, NULL) : -1;
        if (client < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (http) {
            serve_http(nxi, handle, lookup, client);
            ++served;
        } else {
            unsigned char tag[NXI_TAG_SIZE];
            int32_t order_be;
            while (read_all(client, tag, sizeof tag) == 0 && read_all(client, &order_be, sizeof order_be) == 0) {
                nxi->set_tag(nxi->agent, tag);
                const int32_t price = serve_order(nxi, handle, lookup, (int32_t)ntohl((uint32_t)order_be), 1);
                const int32_t answer = (int32_t)htonl((uint32_t)price);
                if (write_all(client, &answer, sizeof answer) != 0) break;
                if (++served >= requests && requests != 0) break;
            }
        }
        close(client);
    }
    close(listener);
    releaseNXI((NxiFunctionTable*)nxi);
    return 0;
}

static int run_client(const char* collector_port, const char* storage, int server_port, int requests, long pause_us) {
    Nxi* nxi = start_agent("nxidemo-client", collector_port, storage);
    if (nxi == NULL) return 1;
    const int32_t checkout = nxi->get_method_id(nxi->agent, "checkout", "nxidemo.c", 150, "Shop", 0);
    const int32_t ask = nxi->get_method_id(nxi->agent, "askPrice", "nxidemo.c", 151, "Shop", 0);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)server_port);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("nxidemo client: connect");
        releaseNXI((NxiFunctionTable*)nxi);
        return 1;
    }
    int status = 0;
    int32_t sent = 0;
    for (int32_t order = 1; (requests == 0 || order <= requests) && !stopping; ++order) {
        /* Values captured before enter are the arguments, before exit the result. */
        const int32_t serial = enter_with(nxi, checkout, 1, order);
        const int32_t call = nxi->get_serial_no(nxi->agent, ask, 0);
        capture_text(nxi, call, "127.0.0.1");
        capture_int(nxi, call, order);
        nxi->enter(nxi->agent, ask, call);
        /* The tag of the outgoing call goes with the request. */
        unsigned char tag[NXI_TAG_SIZE];
        memset(tag, 0, sizeof tag);
        nxi->get_tag(nxi->agent, tag, sizeof tag);
        /* Tag and order number in one write, so that a request is one segment. */
        unsigned char request[NXI_TAG_SIZE + 4];
        const uint32_t order_be = htonl((uint32_t)order);
        memcpy(request, tag, sizeof tag);
        memcpy(request + sizeof tag, &order_be, sizeof order_be);
        int32_t answer = 0;
        if (write_all(fd, request, sizeof request) != 0 || read_all(fd, &answer, sizeof answer) != 0) {
            if (!stopping) {
                fprintf(stderr, "nxidemo client: the server went away\n");
                status = 1;
            }
        }
        nxi->link_client_chainlet(nxi->agent, NXI_LINK_SYNCHRONOUS, tag);
        const int32_t price = (int32_t)ntohl((uint32_t)answer);
        capture_int(nxi, call, price);
        nxi->exit(nxi->agent, ask, call);
        capture_int(nxi, serial, price);
        nxi->exit(nxi->agent, checkout, serial);
        if (status != 0) break;
        /* Its events were all written, even when a stop signal cut the exchange short. */
        ++sent;
        if (requests != 0) printf("order %d: price %d\n", order, price);
        if (pause_us > 0) {
            struct timespec pause = {pause_us / 1000000, (pause_us % 1000000) * 1000};
            nanosleep(&pause, NULL);
        }
    }
    close(fd);
    if (requests == 0) {
        printf("nxidemo client: sent %d transactions\n", sent);
        fflush(stdout);
    }
    releaseNXI((NxiFunctionTable*)nxi);
    return status;
}

static int run_tags(const char* collector_port, const char* storage, int requests) {
    Nxi* nxi = start_agent("nxidemo-client", collector_port, storage);
    if (nxi == NULL) return 1;
    const int32_t checkout = nxi->get_method_id(nxi->agent, "checkout", "nxidemo.c", 150, "Shop", 0);
    const int32_t ask = nxi->get_method_id(nxi->agent, "askPrice", "nxidemo.c", 151, "Shop", 0);
    int status = 0;
    for (int32_t order = 1; order <= requests && !stopping; ++order) {
        const int32_t serial = enter_with(nxi, checkout, 1, order);
        const int32_t call = enter_with(nxi, ask, 0, order);
        char tag[NXI_TAG_STRING_SIZE];
        if (nxi->get_tag_as_string(nxi->agent, tag, sizeof tag) < 0) {
            fprintf(stderr, "nxidemo tags: no tag for order %d\n", order);
            status = 1;
        } else {
            printf("%s\n", tag);
            fflush(stdout);
            nxi->link_client_chainlet_from_string(nxi->agent, NXI_LINK_SYNCHRONOUS, tag);
        }
        nxi->exit(nxi->agent, ask, call);
        nxi->exit(nxi->agent, checkout, serial);
        if (status != 0) break;
    }
    releaseNXI((NxiFunctionTable*)nxi);
    return status;
}

/* The bytes of hex (two digits each, nothing else) into tag, at most size: their count, or -1. */
static int parse_hex(const char* hex, unsigned char* tag, size_t size) {
    size_t n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        if (!isxdigit((unsigned char)hex[0]) || !isxdigit((unsigned char)hex[1]) || n >= size) return -1;
        const char pair[3] = {hex[0], hex[1], '\0'};
        tag[n++] = (unsigned char)strtol(pair, NULL, 16);
    }
    return hex[0] == '\0' && n > 0 ? (int)n : -1;
}

static int run_custom_server(const char* collector_port, const char* storage, int requests) {
    Nxi* nxi = start_agent("nxidemo-server", collector_port, storage);
    if (nxi == NULL) return 1;
    const int32_t handle = nxi->get_method_id(nxi->agent, "handleOrder", "nxidemo.c", 90, "Orders", 0);
    const int32_t lookup = nxi->get_method_id(nxi->agent, "lookupPrice", "nxidemo.c", 91, "Orders", 0);
    char line[1024];
    int served = 0, status = 0;
    while ((requests == 0 || served < requests) && !stopping && fgets(line, sizeof line, stdin) != NULL) {
        char hex[520];
        int order = 0;
        unsigned char tag[256];
        const int length = sscanf(line, "%519s %d", hex, &order) == 2 ? parse_hex(hex, tag, sizeof tag) : -1;
        if (length < 0 || nxi->set_customtag(nxi->agent, tag, (uint64_t)length) != length) {
            fprintf(stderr, "nxidemo customserver: not a custom tag and an order: %s", line);
            status = 1;
            continue;
        }
        printf("order %d: price %d\n", order, serve_order(nxi, handle, lookup, order, 1));
        fflush(stdout);
        ++served;
    }
    releaseNXI((NxiFunctionTable*)nxi);
    return status;
}

int main(int argc, char** argv) {
    catch_stop_signals();
    if ((argc == 6 || (argc == 7 && strcmp(argv[6], "http") == 0)) && strcmp(argv[1], "server") == 0) {
        return run_server(argv[2], argv[3], argv[4], atoi(argv[5]), argc == 7);
    }
    if (argc == 5 && strcmp(argv[1], "tags") == 0) return run_tags(argv[2], argv[3], atoi(argv[4]));
    if (argc == 5 && strcmp(argv[1], "customserver") == 0) return run_custom_server(argv[2], argv[3], atoi(argv[4]));
    if ((argc == 6 || argc == 7) && strcmp(argv[1], "client") == 0) {
        return run_client(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), argc == 7 ? atol(argv[6]) : 0);
    }
    fprintf(stderr,
            "usage: nxidemo server <collector-port> <storage-dir> <port-file> <requests> [http]\n"
            "       nxidemo client <collector-port> <storage-dir> <server-port> <requests> [pause-us]\n"
            "       nxidemo tags <collector-port> <storage-dir> <requests>\n"
            "       nxidemo customserver <collector-port> <storage-dir> <requests>\n");
    return 2;
}
