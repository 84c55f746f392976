/* The exports of the mainframe remote agent library libqvzagent.so that the launcher host calls
   when it runs as qvzagent: the service record of the remote agent (start, run, stop). No
   exception leaves them. */
#ifndef QVZAGENT_H
#define QVZAGENT_H

#include <qvhostagent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new record whose context is the remote agent's service object, made from argc arguments of
   argv (argv[0] the program path, the rest "key=value" options); null when memory runs out. */
AgentService* getZAgentService(int32_t argc, char** argv);
/* Deletes the record's service object, then the record; null is ignored. */
void releaseZAgentService(AgentService* service);

/* What a fetch of the agent library for a mainframe-side bootstrap found: the load status, the
   library's path (empty when none was found) and the digest the bootstrap verified it with
   (digestLength 0 when it holds none). */
typedef struct ZAgentLibrary {
    int32_t status;
    char path[4096];
    uint8_t digest[64];
    uint32_t digestLength;
} ZAgentLibrary;
/* Fetches the agent library for the operating system, architecture and API bits of a
   mainframe-side bootstrap's request into library; false when no bootstrapper could be made.
   Called on the remote agent's threads, any number at a time; it must not throw. */
typedef bool (*ZAgentLibraryFetch)(void* context, uint8_t os, uint8_t arch, uint8_t apiBits, ZAgentLibrary* library);
/* Installs the fetch with which the remote agent serves mainframe-side bootstraps (the program
   that loads this library has the bootstrap); null removes it, and without one a bootstrap
   request is answered with the client closed. */
void setZAgentLibraryFetch(ZAgentLibraryFetch fetch, void* context);

#ifdef __cplusplus
}
#endif

#endif
