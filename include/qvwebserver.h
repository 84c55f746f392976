/* The web-server entries of the bootstrap library libqvagent.so: the directory of the bootstrap
   that every web-server agent library keeps, and the web-server master's service, which a launcher
   obtains and releases like the host agent's. The IIS entries take the IIS interfaces
   (src/platform/Iis.h); Apache loads the module record qvagent_module. */
#ifndef QVWEBSERVER_H
#define QVWEBSERVER_H

#include <qvhostagent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps at most 8191 characters of path (null: empty) as the bootstrap's directory; returns the
   end of the kept text. */
char* setBootstrapAgentPath(const char* path);

/* Loads the web-server master library with "qvwsagent.ini" and forwards; null when it cannot be
   loaded. The release forwards and unloads the library, so that the next call loads afresh. */
AgentService* getWebserverAgentService(int32_t argc, char** argv);
void releaseWebserverAgentService(AgentService* service);

#ifdef __cplusplus
}
#endif

#endif
