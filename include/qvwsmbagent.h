/* The exports of the message-broker user exit libqvwsmbagent.so: the hand-over exports of
   qvhandover.h and the broker's user-exit entries, which the bootstrap forwards. No exception
   leaves them. */
#ifndef QVWSMBAGENT_H
#define QVWSMBAGENT_H

#include <qvhandover.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the agent and registers the user exit "qvwsmbagent" with the broker that loaded the
   library; the agent connects to the collector on the first input message. Once per library. */
void bipInitializeUserExits(void);
/* Shuts the agent down and deletes it; nothing without one. */
void bipTerminateUserExits(void);

#ifdef __cplusplus
}
#endif

#endif
