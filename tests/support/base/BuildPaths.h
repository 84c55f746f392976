// Where this build's checkout, outputs and built programs lie. The values are defined in one file
// that the build generates (BuildPaths.cpp in the build directory), so that no other file's
// compile line names a path of the checkout and the compiler cache serves them from any clone.
// The names stand for const char* values, not for literals: join them with std::string.
#pragma once

namespace testsupport::build {
extern const char* const sourceDir;
extern const char* const binaryDir;
extern const char* const testStorage;
extern const char* const bootstrapLibrary;
extern const char* const agentCoreLibrary;
extern const char* const agentCoreTestvmLibrary;
extern const char* const wsAgentLibrary;
extern const char* const stubAgentCore;
extern const char* const stubBare;
extern const char* const nxiClient;
extern const char* const stubApacheAgent;
extern const char* const fakeHttpd;
extern const char* const launcherProgram;
extern const char* const sampleApp;
extern const char* const shutdownPipeTest;
extern const char* const segmentPeer;
extern const char* const modulePeer;
extern const char* const httpdProgram;
extern const char* const httpdModuleDir;
extern const char* const iisDriver;
extern const char* const iisAgentLibrary;
extern const char* const wsmbAgentLibrary;
extern const char* const zendDriver;
extern const char* const zendEngine;
extern const char* const zendEngineTs;
extern const char* const phpAgentDirectory;
extern const char* const threadPoolFixture;
extern const char* const apacheAgent22;
extern const char* const apacheAgent24;
extern const char* const httpd22Drivers;
}  // namespace testsupport::build

#define QV_SOURCE_DIR (::testsupport::build::sourceDir)
#define QV_BINARY_DIR (::testsupport::build::binaryDir)
#define QV_TEST_STORAGE_DEFAULT (::testsupport::build::testStorage)
#define QV_BOOTSTRAP_LIBRARY (::testsupport::build::bootstrapLibrary)
#define QV_AGENT_CORE_LIBRARY (::testsupport::build::agentCoreLibrary)
#define QV_AGENT_CORE_TESTVM_LIBRARY (::testsupport::build::agentCoreTestvmLibrary)
#define QV_WS_AGENT_LIBRARY (::testsupport::build::wsAgentLibrary)
#define QV_STUB_AGENT_CORE (::testsupport::build::stubAgentCore)
#define QV_STUB_BARE (::testsupport::build::stubBare)
#define QV_NXI_CLIENT (::testsupport::build::nxiClient)
#define QV_STUB_APACHE_AGENT (::testsupport::build::stubApacheAgent)
#define QV_FAKE_HTTPD (::testsupport::build::fakeHttpd)
#define QV_SEGMENT_PEER (::testsupport::build::segmentPeer)
#define QV_MODULE_PEER (::testsupport::build::modulePeer)
#define QV_HTTPD_PROGRAM (::testsupport::build::httpdProgram)
#define QV_HTTPD_MODULE_DIR (::testsupport::build::httpdModuleDir)
#define QV_IIS_DRIVER (::testsupport::build::iisDriver)
#define QV_IIS_AGENT_LIBRARY (::testsupport::build::iisAgentLibrary)
#define QV_WSMB_AGENT_LIBRARY (::testsupport::build::wsmbAgentLibrary)
#define QV_ZEND_DRIVER (::testsupport::build::zendDriver)
#define QV_ZEND_ENGINE (::testsupport::build::zendEngine)
#define QV_ZEND_ENGINE_TS (::testsupport::build::zendEngineTs)
// The directory of the eight PHP agent builds (libqvphpagent53.so ...).
#define QV_PHP_AGENT_DIRECTORY (::testsupport::build::phpAgentDirectory)
#define QV_THREAD_POOL_FIXTURE (::testsupport::build::threadPoolFixture)
#define QV_APACHE_AGENT_22 (::testsupport::build::apacheAgent22)
#define QV_APACHE_AGENT_24 (::testsupport::build::apacheAgent24)
// The played 2.2 servers: <this>/<variant>/httpd, variant "full" or "without-<entry>".
#define QV_HTTPD22_DRIVERS (::testsupport::build::httpd22Drivers)
#define QV_LAUNCHER_PROGRAM (::testsupport::build::launcherProgram)
#define QV_SAMPLE_APP (::testsupport::build::sampleApp)
#define QV_SELF_PROGRAM (::testsupport::build::shutdownPipeTest)
