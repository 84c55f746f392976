/* A stand-in of the PHP engine's library as the bootstrap's PHP entry finds it: get_zend_version
   answers the version text the fixture is built with (QV_ZEND_VERSION, 0 for an engine that
   answers none); the thread-safe form (QV_ZEND_TS) also exports tsrm_startup. */
#include <stddef.h>

#ifndef QV_ZEND_VERSION
#error "QV_ZEND_VERSION names the version text"
#endif

__attribute__((visibility("default"))) const char* get_zend_version(void) { return QV_ZEND_VERSION; }

#ifdef QV_ZEND_TS
__attribute__((visibility("default"))) int tsrm_startup(int threads, int resources, int level, const char* file) {
    (void)threads;
    (void)resources;
    (void)level;
    (void)file;
    return 1;
}
#endif
