/*
 * Works out how the Java process was started and which application server it runs, and reports the
 * launch details as properties. checkEnvironment gathers the input in a fixed order, the command
 * line, the environment variables and then the JVMTI class path, before it hands over to the base
 * class. Splitting the command line yields the start class or jar and the application's arguments,
 * which detectAppServer and createProperties read later. Strings joined or cut with APR live in
 * the pool, so a replaced one is not freed singly.
 */
#include "technology/java/JavaEnvironment.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "technology/java/JavaAgentAccess.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SecretMasking.h"

namespace technology::java {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool equals(const char* text, const char* other) { return text != nullptr && std::strcmp(text, other) == 0; }

bool contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// The last blank of text[0 .. end), or -1.
int32_t lastBlankBefore(const char* text, int32_t end) {
    // The end is exclusive, so passing a blank's own position finds the one before it: in "a b c"
    // an end of 5 gives 3, 3 gives 1, and 1 gives -1.
    for (int32_t i = end - 1; i >= 0; --i) {
        if (text[i] == ' ') return i;
    }
    return -1;
}

}  // namespace

JavaEnvironment::JavaEnvironment(util::Log* log, JavaAgentAccess* agent) : Environment(log), agent_(agent) {}

JavaEnvironment::~JavaEnvironment() = default;

void JavaEnvironment::appendClassPath(const char* path) {
    if (classPath_ == nullptr) {
        classPath_ = copyText(path);
        return;
    }
    // Adds to what is already known: "a.jar" followed by "b.jar" becomes "a.jar;b.jar". The typed
    // null ends the variadic argument list, where a bare 0 might be passed with the wrong width.
    classPath_ = apr_pstrcat(pool_.getPool(), classPath_, ";", path, static_cast<char*>(nullptr));
    if (classPath_ == nullptr) throw std::bad_alloc();
}

void JavaEnvironment::setCommandLine(const char* text) {
    if (text == nullptr) return;
    Environment::setCommandLine(text);
    util::ArrayList<util::String> parameters;
    util::ArrayList<int32_t> offsets;
    // The offsets are positions in commandLine_, so the application's part can later be taken from
    // the original text with its quoting and spacing intact.
    splitParams(commandLine_, parameters, &offsets);
    const uint64_t count = parameters.size();
    // Parameter 0 is the program itself. For "java -cp a.jar Main x y" the loop adds a.jar to the
    // class path, takes Main as the start class, and at x stores "x y" as the application command
    // line.
    for (uint64_t i = 1; i < count; ++i) {
        const char* parameter = parameters[i].c_str();
        // The first parameter after the start class or jar begins the application's own arguments.
        // Without such a parameter the loop simply ends and applicationCommandLine_ is not set.
        if (startClass_ != nullptr || startJar_ != nullptr) {
            applicationCommandLine_ = copyText(commandLine_ + offsets[i]);
            return;
        }
        const bool hasNext = i + 1 < count;
        if ((startsWith(parameter, "-cp") || startsWith(parameter, "-classpath")) && hasNext) {
            appendClassPath(parameters[++i].c_str());
        } else if (startsWith(parameter, "-jar") && hasNext) {
            // Stepping over the jar name here keeps the next round from examining it as a
            // parameter of its own.
            startJar_ = copyText(parameters[++i].c_str());
        } else if (parameter[0] != '-' && !(parameter[0] == '"' && parameter[1] == '-') &&
                   !startsWith(parameter, "org.tanukisoftware.wrapper")) {
            startClass_ = copyText(parameter);
        }
    }
}

void JavaEnvironment::readCommandLine() {
    // A command line that was set earlier takes precedence and is not read again from the process.
    if (commandLine_ != nullptr) return;
    if (readProcessCommandLine()) {
        commandLineMayBeTruncated_ = true;
    } else if (util::Log::isLoggable(log_, util::Log::WARNING)) {
        log_->log(util::Log::WARNING, "Could not retrieve command line");
    }
}

void JavaEnvironment::readEnvironmentVariables() {
    const char* classPath = std::getenv("CLASSPATH");
    if (classPath != nullptr) appendClassPath(classPath);
    // A server that is already known keeps its names; the variables below are consulted only while
    // none has been determined.
    if (appServer_ != APP_SERVER_NONE) return;
    const char* cell = std::getenv("cell_name");
    const char* node = std::getenv("node_name");
    const char* server = std::getenv("server_specific_name");
    if (cell != nullptr) cellName_ = copyText(cell);
    if (node != nullptr) nodeName_ = copyText(node);
    if (server != nullptr) serverName_ = copyText(server);
    // One of the three variables is enough to mark the process as WebSphere; the names of the
    // absent ones stay as they were.
    if (cell != nullptr || node != nullptr || server != nullptr) appServer_ = APP_SERVER_WEBSPHERE;
}

void JavaEnvironment::readClassPathProperty() {
    jvmtiEnv* jvmti = agent_ != nullptr ? agent_->getJvmtiEnvironment() : nullptr;
    if (jvmti == nullptr) return;
    char* value = nullptr;
    if (jvmti->GetSystemProperty("java.class.path", &value) != JVMTI_ERROR_NONE || value == nullptr) return;
    try {
        // Replaces what the command line and CLASSPATH supplied, so those count only when JVMTI or
        // the property is unavailable. This is why checkEnvironment calls this method last of the
        // three.
        classPath_ = copyText(value);
    } catch (...) {
        // JVMTI allocated the value, so it has to go back through Deallocate even when the copy
        // throws.
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
        throw;
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
}

void JavaEnvironment::readWebSphereNames() {
    if (applicationCommandLine_ == nullptr) return;
    util::String text(applicationCommandLine_);
    // Trailing blanks have to go first, or the search for the last blank would find one with no
    // word behind it.
    text.trim();
    if (text.indexOf(util::String("com.ibm.ws.runtime.WsServer")) < 0) return;
    const char* p = text.c_str();
    const int32_t last = lastBlankBefore(p, text.length());
    if (last <= 0) return;
    nodeName_ = copyText(p + last + 1);
    const int32_t secondLast = lastBlankBefore(p, last);
    if (secondLast <= 0) return;
    const int32_t thirdLast = lastBlankBefore(p, secondLast);
    const int32_t from = thirdLast < 0 ? 0 : thirdLast + 1;
    cellName_ = apr_pstrndup(pool_.getPool(), p + from, static_cast<apr_size_t>(secondLast - from));
    if (cellName_ == nullptr) throw std::bad_alloc();
}

apr_status_t JavaEnvironment::detectAppServer() {
    static const char* const TOMCAT_SERVICES[] = {"tomcat5.exe", "tomcat6.exe", "tomcat7.exe", "tomcat8.exe"};
    // The first match decides, and the later tests are skipped. When nothing matches, appServer_
    // keeps the value it had on entry.
    if (equals(startClass_, "com.ibm.ws.bootstrap.WSLauncher") ||
        equals(startClass_, "com.ibm.wsspi.bootstrap.WSPreLauncher")) {
        appServer_ = APP_SERVER_WEBSPHERE;
        readWebSphereNames();
        return APR_SUCCESS;
    }
    if (equals(startClass_, "weblogic.Server")) {
        appServer_ = APP_SERVER_WEBLOGIC;
        static const char NAME_OPTION[] = "-Dweblogic.Name=";
        const char* name = commandLine_ != nullptr ? std::strstr(commandLine_, NAME_OPTION) : nullptr;
        if (name != nullptr) {
            char* node = nullptr;
            // sizeof counts the terminating null character, so one is subtracted to start right
            // behind the equals sign.
            nextParam(pool_.getPool(), &node, name + sizeof(NAME_OPTION) - 1, -1);
            if (node != nullptr) nodeName_ = node;
        }
        return APR_SUCCESS;
    }
    if (equals(startJar_, "oc4j.jar")) {
        appServer_ = APP_SERVER_ORACLE;
        return APR_SUCCESS;
    }
    if (contains(commandLine_, "jstart.exe") && contains(commandLine_, "-nodeName=")) {
        appServer_ = APP_SERVER_NETWEAVER;
        return APR_SUCCESS;
    }
    for (int32_t i = 0; i < 4; ++i) {
        if (contains(commandLine_, TOMCAT_SERVICES[i])) {
            appServer_ = APP_SERVER_TOMCAT;
            // The table is ordered by version, so the index gives it: tomcat7.exe is entry 2, and
            // 5 + 2 is 7. Reordering the table would break this.
            majorVersion_ = 5 + i;
            return APR_SUCCESS;
        }
    }
    if (equals(startClass_, "org.apache.catalina.startup.Bootstrap")) {
        appServer_ = APP_SERVER_TOMCAT;
    } else if (equals(startClass_, "org.jboss.Main")) {
        appServer_ = APP_SERVER_JBOSS;
        majorVersion_ = 6;
    } else if (contains(startJar_, "jboss-modules.jar")) {
        appServer_ = APP_SERVER_JBOSS;
        majorVersion_ = 7;
    } else if (contains(commandLine_, "partition") && contains(commandLine_, "-Dpartition.")) {
        appServer_ = APP_SERVER_BORLAND;
    } else if (contains(commandLine_, "-Dcom.sun.aas.instanceRoot=")) {
        appServer_ = APP_SERVER_SUN;
    }
    return APR_SUCCESS;
}

apr_status_t JavaEnvironment::checkEnvironment() {
    try {
        readCommandLine();
        readEnvironmentVariables();
        readClassPathProperty();
        const apr_status_t status = Environment::checkEnvironment();
        if (status != APR_SUCCESS) return status;
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            if (classPath_ != nullptr) log_->log(util::Log::FINE, "Classpath: %s", classPath_);
            if (startClass_ != nullptr) log_->log(util::Log::FINE, "Start class: %s", startClass_);
            if (startJar_ != nullptr) log_->log(util::Log::FINE, "Start jar: %s", startJar_);
        }
    } catch (const std::bad_alloc&) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "JavaEnvironment::checkEnvironment(): Out of memory.");
        }
        // Running out of memory in one of the steps becomes a status, so std::bad_alloc does not
        // reach the caller.
        return STATUS_OUT_OF_MEMORY;
    }
    return APR_SUCCESS;
}

util::Properties* JavaEnvironment::createProperties() {
    util::Properties* properties = Environment::createProperties();
    try {
        // The "has" entries are written in both cases, while a value's own entry exists only when
        // there is a value. A reader can thus tell an absent value from an empty one.
        properties->put("agent.environment.hasStartClass", flag(startClass_ != nullptr));
        if (startClass_ != nullptr) properties->put("agent.environment.startClass", startClass_);
        properties->put("agent.environment.hasStartJar", flag(startJar_ != nullptr));
        if (startJar_ != nullptr) properties->put("agent.environment.startJar", startJar_);
        properties->put("agent.environment.hasApplicationCommandLine", flag(applicationCommandLine_ != nullptr));
        if (applicationCommandLine_ != nullptr) {
            // Application arguments can contain passwords, so they pass through the masking before
            // they become a property.
            properties->put("agent.environment.applicationCommandLine", util::maskSecrets(applicationCommandLine_));
        }
        properties->put("agent.environment.hasClassPath", flag(classPath_ != nullptr));
        if (classPath_ != nullptr) properties->put("agent.environment.classPath", classPath_);
    } catch (...) {
        // The set is held by a plain pointer until it is returned, so a put that throws would
        // otherwise leak it.
        delete properties;
        throw;
    }
    return properties;
}

}  // namespace technology::java
