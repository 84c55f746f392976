// The Java form of the process environment: from the command line it finds how the program was
// started (start class or start jar, class path, the application's own arguments), and from
// these, the command line and a few environment variables it recognises the application server
// in the virtual machine with its version, node, cell and server names.
//
// Secret option values are masked in what is logged and in the properties, as in the base.
//
// Threads: as technology::shared::Environment.
#pragma once

#include <apr_errno.h>

#include "technology/shared/Environment.h"

namespace technology::java {

class JavaAgentAccess;

class JavaEnvironment : public technology::shared::Environment {
public:
    static constexpr int32_t APP_SERVER_WEBLOGIC = 1;
    static constexpr int32_t APP_SERVER_JBOSS = 3;
    static constexpr int32_t APP_SERVER_ORACLE = 5;
    static constexpr int32_t APP_SERVER_NETWEAVER = 6;
    static constexpr int32_t APP_SERVER_BORLAND = 7;
    static constexpr int32_t APP_SERVER_SUN = 8;

    // log as the base; agent (not owned, may be null) gives the JVMTI environment that
    // readClassPathProperty reads.
    explicit JavaEnvironment(util::Log* log, JavaAgentAccess* agent = nullptr);
    ~JavaEnvironment() override;

    // The base's, then the parameter scan: class path (-cp, -classpath, joined by ";"), start
    // jar (-jar), start class (the first other parameter that is not an option nor of the
    // service wrapper's package) and the application command line (everything after the start
    // class or jar). Null changes nothing.
    void setCommandLine(const char* text) override;
    // The base's keys, then "agent.environment.hasStartClass" ... "agent.environment.classPath".
    util::Properties* createProperties() override;
    // The first matching rule of the detection table; nothing matched leaves the fields as they
    // are. 0.
    apr_status_t detectAppServer() override;
    // Command line, environment variables, "java.class.path", then the base's check; 0, the
    // base's failure, or 12 when memory runs out.
    apr_status_t checkEnvironment() override;

    // The process command line, flagged as possibly truncated, unless one is set; a missing one
    // is logged.
    virtual void readCommandLine();
    // "CLASSPATH" joins the class path; "cell_name", "node_name" and "server_specific_name" name
    // a WebSphere server while no server is detected.
    virtual void readEnvironmentVariables();
    // Under the JVMTI agent "java.class.path" replaces the class path when it can be read.
    virtual void readClassPathProperty();

    const char* getStartClass() const { return startClass_; }
    const char* getStartJar() const { return startJar_; }
    const char* getClassPath() const { return classPath_; }

private:
    void appendClassPath(const char* path);
    // Node and cell names from the application command line of a WebSphere launcher.
    void readWebSphereNames();

    JavaAgentAccess* agent_;  // not owned
    char* startClass_ = nullptr;
    char* startJar_ = nullptr;
    char* classPath_ = nullptr;
};

}  // namespace technology::java
