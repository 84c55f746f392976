/* A loadable library without any of the agent library's exports. */
__attribute__((visibility("default"))) int stubBareValue(void) { return 1; }
