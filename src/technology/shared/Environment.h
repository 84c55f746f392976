// The monitored process's environment: working directory, command line and the application
// server running in it, reported to the collector as "agent.environment.*" properties.
//
// The base detects no application server; the Java and .NET environments override
// detectAppServer. Texts live in the environment's pool. Secret option values are masked in what
// is logged and in the properties (util::maskSecrets); the stored command line stays as read.
//
// Threads: an environment belongs to one agent and is used by the threads that start it and send
// the handshake; nothing here is locked. The property set it hands out is synchronised.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Log;
class Properties;
}  // namespace util

namespace technology::shared {

class Environment {
public:
    // Application server codes.
    static constexpr int32_t APP_SERVER_NONE = 0;
    static constexpr int32_t APP_SERVER_WEBSPHERE = 2;
    static constexpr int32_t APP_SERVER_TOMCAT = 4;
    static constexpr int32_t APP_SERVER_IIS = 10;

    // The status checkEnvironment returns when memory runs out.
    static constexpr apr_status_t STATUS_OUT_OF_MEMORY = 12;

    // log is not owned (may be null: nothing is logged). Throws std::bad_alloc when the pool
    // cannot be created.
    explicit Environment(util::Log* log);
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The name of an application server code; "Unknown" for 0 and codes without a name.
    virtual const char* getAppServerName(int32_t code);
    // Copies text into the pool as the command line; null changes nothing.
    virtual void setCommandLine(const char* text);
    // The process's current directory, "\" turned into "/"; the portable runtime's status.
    virtual apr_status_t readWorkingDirectory();
    // A new synchronised property set (caller owns it) with the "agent.environment.*" keys.
    virtual util::Properties* createProperties();
    // Detection hook: fills the application-server fields; 0 or a failure status. The base
    // detects nothing and returns 0.
    virtual apr_status_t detectAppServer();
    // Reads the command line (when none is set) and the working directory, detects and logs the
    // result; 0, the detection's failure status, or 12 when memory runs out.
    virtual apr_status_t checkEnvironment();
    virtual ~Environment();
    // The kept property set (owned by the environment), built on the first successful
    // checkEnvironment; null while that fails (the next call tries again).
    virtual util::Properties* getProperties();
    // agentName decorated with the detected server and its cell, node and server names.
    virtual util::String getDetectedAppServerProperty(const char* agentName, util::Properties* properties);

    // The process's arguments through the platform layer, joined by blanks; an argument that
    // holds a blank (or is empty) is put in double quotes, so that splitParams gives the
    // arguments back. False, nothing changed, when the system gives none.
    bool readProcessCommandLine();

    const char* getWorkingDirectory() const { return workingDirectory_; }
    const char* getCommandLine() const { return commandLine_; }
    bool isCommandLineMayBeTruncated() const { return commandLineMayBeTruncated_; }
    const char* getApplicationCommandLine() const { return applicationCommandLine_; }
    int32_t getAppServer() const { return appServer_; }
    int32_t getMajorVersion() const { return majorVersion_; }
    int32_t getMinorVersion() const { return minorVersion_; }
    const char* getNodeName() const { return nodeName_; }
    const char* getCellName() const { return cellName_; }
    const char* getServerName() const { return serverName_; }

    // The length of the parameter at the start of text (up to the end, a zero character or a
    // blank outside double quotes; quotes belong to it). length < 0: text is zero-terminated.
    // When pool is given and the length is not 0, a zero-terminated copy goes to *out.
    static int32_t nextParam(apr_pool_t* pool, char** out, const char* text, int32_t length);
    // Appends the blank-separated parameters of text (quotes kept) to list; null adds nothing.
    // With offsets, the offset of each parameter in text goes there too.
    static void splitParams(const char* text, util::ArrayList<util::String>& list,
                            util::ArrayList<int32_t>* offsets = nullptr);

protected:
    // Copies text into the pool (null for null).
    char* copyText(const char* text);

    util::Properties* properties_ = nullptr;
    util::Log* log_;  // not owned
    util::AprPool pool_;
    char* workingDirectory_ = nullptr;
    bool commandLineMayBeTruncated_ = false;
    char* commandLine_ = nullptr;
    char* applicationCommandLine_ = nullptr;
    int32_t appServer_ = APP_SERVER_NONE;
    int32_t majorVersion_ = 0;
    int32_t minorVersion_ = 0;
    char* nodeName_ = nullptr;
    char* cellName_ = nullptr;
    char* serverName_ = nullptr;
};

}  // namespace technology::shared
