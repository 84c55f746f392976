/* The web-server entries of the bootstrap library libqvagent.so: the directory of the bootstrap
   that every web-server agent library keeps, and the web-server master's service, which a launcher
   obtains and releases like the host agent's. The IIS entries take the IIS interfaces
   (src/platform/host/Iis.h); Apache loads the module record qvagent_module. */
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

/* The IIS 6 filter: loads the IIS agent library at the first GetFilterVersion and forwards the
   three calls (version: the filter-version record; notification: the notification's record). */
int GetFilterVersion(void* version);
uint32_t HttpFilterProc(void* context, uint32_t notificationType, void* notification);
int TerminateFilter(uint32_t flags);

/* The IIS 7 native module: loads the IIS agent library and forwards; an HRESULT. */
int32_t RegisterModule(uint32_t serverVersion, void* info, void* server);

/* The Apache module records: the templates of the server releases 2.0, 2.2 and 2.4, and the
   record the loaded Apache agent module registers under (qvagent_module unless it says other). */
struct module_struct;
extern struct module_struct qvagent_module_20;
extern struct module_struct qvagent_module_22;
extern struct module_struct qvagent_module_24;
extern struct module_struct* moduleToUse;

#ifdef __cplusplus
}
#endif

#endif
