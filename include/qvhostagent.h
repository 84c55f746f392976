/* The host agent service of libqvagentcore.so as a launcher sees it: the record of start, run
   and stop operations, and the two exports that hand it out and take it back. */
#ifndef QVHOSTAGENT_H
#define QVHOSTAGENT_H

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

/* The environment variable in which the launcher tells the service it runs how many more restarts
   it grants ("0", "1", ...). A service that reads "0" refuses a restart request and keeps running;
   without the variable nothing bounds its restarts. */
#define QV_RESTARTS_LEFT_VARIABLE "QV_RESTARTS_LEFT"

/* A new record of the host agent's operations, with argc option strings ("name=value") of argv
   stored for its start; null when memory runs out. Never fails otherwise. */
AgentService* getHostAgentService(int32_t argc, char** argv);
/* Deletes the record (null is ignored); the agent is not touched. */
void releaseHostAgentService(AgentService* service);

/* The launcher program's entry, which the bootstrap library exports too: chooses and runs the
   service its arguments name; the exit status (the application's failed flag). */
__attribute__((visibility("default"))) int agentMain(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
