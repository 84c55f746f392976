/* Runs the host agent service of the agent core library for a given time, as a launcher would.
 *
 *     hostrun <seconds> [option=value ...]
 *
 * The options go to the service (for example server=127.0.0.1:9998 storage=/tmp/qv). Exit
 * status: the service's run result (23 when the collector asked for a restart), 1 when it did
 * not start. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <qvhostagent.h>

static AgentService* service;
static atomic_int run_result = -1;

static void* run_service(void* unused) {
    (void)unused;
    atomic_store(&run_result, service->run(service->context));
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hostrun <seconds> [option=value ...]\n");
        return 2;
    }
    const int seconds = atoi(argv[1]);
    service = getHostAgentService(argc - 2, argv + 2);
    if (service == NULL || !service->start(service->context)) {
        fprintf(stderr, "hostrun: the host agent did not start\n");
        releaseHostAgentService(service);
        return 1;
    }
    pthread_t runner;
    if (pthread_create(&runner, NULL, run_service, NULL) != 0) {
        service->stop(service->context);
        releaseHostAgentService(service);
        return 1;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
        struct timespec step = {0, 100000000};
        nanosleep(&step, NULL);
        if (atomic_load(&run_result) != -1) break;
    }
    service->stop(service->context);
    pthread_join(runner, NULL);
    releaseHostAgentService(service);
    const int result = atomic_load(&run_result);
    printf("host agent ran %d s, run returned %d\n", seconds, result);
    return result == 23 ? 23 : 0;
}
