/* The test build of the agent core library: the JVMTI agent treats JVMTI 9 and later as a
   supported version, so that the class-file hook, transformation and redefinition run on the
   virtual machines of the test machine. The shipped library has no such source. */
int qv_jvmti_test_build_supports_modern_versions(void) { return 1; }
