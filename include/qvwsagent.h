/* The exports of the web-server master library libqvwsagent.so that a loader calls after loading
   it: the hand-over exports of qvhandover.h, and the bootstrap's directory. They take plain
   values, allocate nothing the caller frees and never fail. */
#ifndef QVWSAGENT_H
#define QVWSAGENT_H

#include <qvhandover.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps at most 8191 characters of path (null: empty) as the bootstrap's directory. */
void setBootstrapAgentPath(const char* path);

#ifdef __cplusplus
}
#endif

#endif
