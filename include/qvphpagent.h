/* The exports of the PHP agent libraries libqvphpagent53.so, libqvphpagent54.so,
   libqvphpagent55.so and libqvphpagent56.so and their thread-safe builds (suffix _ts; one source,
   eight builds): the extension's module record for the PHP 5 engine, its function tables, the
   engine's execute hook it replaced, the hand-over exports of qvhandover.h and the bootstrap's
   directory. */
#ifndef QVPHPAGENT_H
#define QVPHPAGENT_H

#include <qvhandover.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zend_module_entry;
struct zend_function_entry;
struct zend_op_array;
struct zend_execute_data;

/* The module record "qvphpagent" of the build (the engine's module structure). */
struct zend_module_entry* get_module(void);
/* The functions qvphpagent_entered and qvphpagent_left, and the methods of class qvExtClass,
   each table ended by an entry without a name. */
extern const struct zend_function_entry qvphpagent_functions[];
extern const struct zend_function_entry qvExtClass_functions[];

/* The engine's execute hook before the agent's: the 5.3 and 5.4 builds export
   original_zend_execute, the 5.5 and 5.6 builds original_zend_execute_ex. In the thread-safe
   builds each takes the engine's thread context as a further last argument. */
#if defined(QV_PHPAGENT_EXECUTE_EX)
extern void (*original_zend_execute_ex)(struct zend_execute_data* executeData);
#else
extern void (*original_zend_execute)(struct zend_op_array* opArray);
#endif

/* Keeps at most 8191 characters of path (null: empty) as the agent's directory. */
void setBootstrapAgentPath(const char* path);

#ifdef __cplusplus
}
#endif

#endif
