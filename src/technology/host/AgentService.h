/* The record of start, run and stop operations by which a launcher runs an agent service.
   C-compatible: the launcher obtains it through a C export of the agent library. */
#ifndef QV_TECHNOLOGY_HOST_AGENTSERVICE_H
#define QV_TECHNOLOGY_HOST_AGENTSERVICE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every operation takes the record's context (null for the agent services, which ignore it).
   run blocks until stop is called or the service asks to be restarted; it returns the exit code
   (23: start the service again with a new record). */
typedef struct AgentService {
    void* context;
    bool (*start)(void* context);
    int32_t (*run)(void* context);
    bool (*stop)(void* context);
} AgentService;

#ifdef __cplusplus
}
#endif

#endif
