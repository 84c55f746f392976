/* The exports of the Apache agent modules libqvapacheagent24.so and libqvapacheagent22.so (one
   source, two builds): the module record the server loads (LoadModule qvagent_module, or through
   the bootstrap's record), the record whose module index the module uses, the hand-over exports
   of qvhandover.h and the bootstrap's directory. */
#ifndef QVAPACHEAGENT_H
#define QVAPACHEAGENT_H

#include <qvhandover.h>

#ifdef __cplusplus
extern "C" {
#endif

struct module_struct;

/* The module record, laid out as the server's module structure. */
extern struct module_struct qvagent_module;
/* The record the module reads its module index from; the bootstrap points it at its own. */
extern struct module_struct* moduleToUse;

/* Keeps at most 8191 characters of path (null: empty) as the agent's directory. */
void setBootstrapAgentPath(const char* path);

#ifdef __cplusplus
}
#endif

#endif
