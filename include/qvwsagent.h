/* The exports of the web-server master library libqvwsagent.so that a loader calls after loading
   it: the hand-over exports of qvhandover.h, the bootstrap's directory, and the master's service
   record that the launcher drives. No exception leaves them. */
#ifndef QVWSAGENT_H
#define QVWSAGENT_H

#include <qvhandover.h>
#include <qvhostagent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps at most 8191 characters of path (null: empty) as the bootstrap's directory. */
void setBootstrapAgentPath(const char* path);

/* The master's service: initialised (log, "qvwsagent.ini", the UDP port, the shared segment)
   and ready to start, or null when the initialisation failed (logged). argc 0 leaves the agent
   path empty, which fails; argv after its first element are the agent's options. */
AgentService* getWebserverAgentService(int32_t argc, char** argv);
/* Ends the service made by getWebserverAgentService; null is ignored. */
void releaseWebserverAgentService(AgentService* service);

#ifdef __cplusplus
}
#endif

#endif
