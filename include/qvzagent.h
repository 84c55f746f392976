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

#ifdef __cplusplus
}
#endif

#endif
