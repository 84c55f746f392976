/* The hand-over exports of libqvagentcore.so, through which the bootstrap library hands over to
   the agent library. The bootstrap calls them on its loading thread, in this order, before the
   technology entry point. They take plain values, allocate nothing the caller frees and never
   fail. */
#ifndef QVHANDOVER_H
#define QVHANDOVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bootstrap's version numbers; marks the library as bootstrapped. */
void setBootstrapped(int32_t major, int32_t minor, int32_t revision, int32_t build);
/* The full path of this library as the bootstrap loaded it; null stores "". When the copy cannot
   be made, the path stays unset and the module lookup asks the system instead. */
void setAgentCorePath(const char* path);
/* Microseconds the bootstrap already waited for the collector. */
void setWaitConsumed(int64_t micros);

#ifdef __cplusplus
}
#endif

#endif
