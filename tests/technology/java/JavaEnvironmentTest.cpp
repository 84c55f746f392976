/*
 * Checks how JavaEnvironment turns a Java command line, environment variables and a JVMTI property
 * into a class path, a start class or jar, and an application server with its names. The table
 * tests hand setCommandLine a literal line and read the getters, where a null expectation means
 * that the field stays unset. The later tests go through checkEnvironment or getProperties, which
 * combine several sources, and they first unset the variables that the detection reads, since
 * inherited values would change the results. One of them reads the command line of a started child
 * process, another finds no command line at all.
 */
#include "technology/java/JavaEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/base/ChildProcessSelf.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/base/LogCapture.h"
#include "util/Properties.h"

namespace {

using technology::java::JavaEnvironment;

// Makes null comparable and printable: EXPECT_EQ on two char pointers would compare addresses,
// while two strings compare by content. A field that really held "<null>" would pass for an unset
// one.
std::string text(const char* value) { return value != nullptr ? value : "<null>"; }

// The variables the detection reads, unset for the life of the object.
class CleanVariables {
public:
    // The environment belongs to the whole process, so values inherited from the shell that
    // started the tests are removed before the detection can see them.
    CleanVariables() {
        for (const char* name : NAMES) unsetenv(name);
    }
    // Removes what the test itself has set, so that it does not reach the next test. Values from
    // before the constructor are not put back.
    ~CleanVariables() {
        for (const char* name : NAMES) unsetenv(name);
    }

private:
    static constexpr const char* NAMES[] = {"CLASSPATH", "cell_name", "node_name", "server_specific_name"};
};

// The scan takes the first parameter after the program that is neither an option nor an option's
// value as the start class, and the rest as application arguments. For "java -cp x -classpath y
// com.acme.Main" both options take the next parameter, giving "x;y"; com.acme.Main is the class,
// and with nothing behind it the arguments stay null. With -jar the next parameter is the jar, and
// the start class stays null.
TEST(JavaEnvironmentTest, CommandLineScanFindsClassPathStartAndApplicationArguments) {
    struct Case {
        const char* name;
        const char* commandLine;
        const char* classPath;
        const char* startClass;
        const char* startJar;
        const char* applicationCommandLine;
    } cases[] = {
        {"class with options and arguments", "java -Xmx512m -cp a.jar;b.jar com.acme.Main alpha beta", "a.jar;b.jar",
         "com.acme.Main", nullptr, "alpha beta"},
        {"two class paths are joined", "java -cp x -classpath y com.acme.Main", "x;y", "com.acme.Main", nullptr,
         nullptr},
        {"jar with arguments", "java -jar app.jar --port 80", nullptr, nullptr, "app.jar", "--port 80"},
        {"service wrapper is passed over", "java org.tanukisoftware.wrapper.WrapperSimpleApp com.acme.Main run",
         nullptr, "com.acme.Main", nullptr, "run"},
        {"quoted option is no class", "java \"-Dname=a b\" com.acme.Main", nullptr, "com.acme.Main", nullptr,
         nullptr},
        {"arguments keep their blanks and quotes", "java Main  one \"two words\"", nullptr, "Main", nullptr,
         "one \"two words\""},
        {"-cp as last parameter is an option", "java -cp", nullptr, nullptr, nullptr, nullptr},
        {"-jar as last parameter is an option", "java -jar", nullptr, nullptr, nullptr, nullptr},
        {"program alone", "java", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A new object for each row keeps fields of an earlier row from showing up where this one
        // expects null.
        JavaEnvironment environment(nullptr);
        // Setting the line is enough to fill the four fields checked below; no detection call is
        // needed for them.
        environment.setCommandLine(c.commandLine);
        EXPECT_EQ(text(c.classPath), text(environment.getClassPath())) << c.name;
        EXPECT_EQ(text(c.startClass), text(environment.getStartClass())) << c.name;
        EXPECT_EQ(text(c.startJar), text(environment.getStartJar())) << c.name;
        EXPECT_EQ(text(c.applicationCommandLine), text(environment.getApplicationCommandLine())) << c.name;
        // The scan must leave the stored line as it was given, with its double blanks and quotes.
        EXPECT_STREQ(c.commandLine, environment.getCommandLine()) << c.name;
    }
    JavaEnvironment environment(nullptr);
    // Null is a permitted command line and reads back as null.
    environment.setCommandLine(nullptr);
    EXPECT_EQ(nullptr, environment.getCommandLine());
}

TEST(JavaEnvironmentTest, FirstMatchingRuleDecidesTheApplicationServer) {
    struct Case {
        const char* name;
        const char* commandLine;
        int32_t code;
        int32_t major;
        const char* node;
    } cases[] = {
        {"WebSphere launcher", "java com.ibm.ws.bootstrap.WSLauncher x", 2, 0, nullptr},
        {"WebSphere pre-launcher", "java com.ibm.wsspi.bootstrap.WSPreLauncher", 2, 0, nullptr},
        {"WebLogic with name", "java -Dweblogic.Name=srv1 -Dx=y weblogic.Server", 1, 0, "srv1"},
        {"WebLogic quoted name keeps its quotes", "java -Dweblogic.Name=\"my srv\" weblogic.Server", 1, 0,
         "\"my srv\""},
        {"WebLogic without name", "java weblogic.Server", 1, 0, nullptr},
        {"Oracle", "java -jar oc4j.jar", 5, 0, nullptr},
        {"NetWeaver needs both texts", "jstart.exe -nodeName=n1 java x", 6, 0, nullptr},
        {"jstart without node name is nothing", "jstart.exe java x", 0, 0, nullptr},
        {"Tomcat service 7", "C:/t/tomcat7.exe //RS//Tomcat7", 4, 7, nullptr},
        {"Tomcat service: the first listed name wins", "tomcat8.exe tomcat5.exe", 4, 5, nullptr},
        {"Tomcat bootstrap class", "java -cp b.jar org.apache.catalina.startup.Bootstrap start", 4, 0, nullptr},
        {"Tomcat service before its bootstrap class", "tomcat6.exe org.apache.catalina.startup.Bootstrap", 4, 6,
         nullptr},
        {"JBoss main class", "java org.jboss.Main -c default", 3, 6, nullptr},
        {"JBoss modules jar", "java -jar /opt/jboss/jboss-modules.jar -mp m", 3, 7, nullptr},
        {"after a jar a class name is an argument", "java -jar jboss-modules.jar weblogic.Server", 3, 7, nullptr},
        {"Borland partition", "java -Dpartition.name=p partition", 7, 0, nullptr},
        {"partition alone is nothing", "java partition", 0, 0, nullptr},
        {"Sun instance root", "java -Dcom.sun.aas.instanceRoot=/d com.sun.Main", 8, 0, nullptr},
        {"plain program", "java com.acme.Main", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        JavaEnvironment environment(nullptr);
        environment.setCommandLine(c.commandLine);
        // The result is 0 for rows without a server too, so it says that the detection ran, not
        // that it found something.
        EXPECT_EQ(0, environment.detectAppServer()) << c.name;
        EXPECT_EQ(c.code, environment.getAppServer()) << c.name;
        EXPECT_EQ(c.major, environment.getMajorVersion()) << c.name;
        EXPECT_EQ(text(c.node), text(environment.getNodeName())) << c.name;
    }
}

// The names are found by counting blanks from the end of the arguments. In
// "com.ibm.ws.runtime.WsServer cfg cellA nodeB srvC" the text after the last blank, srvC, becomes
// the node name, and the text between the third-last and second-last blanks, cellA, becomes the
// cell. With only two blanks the cell starts at the beginning of the text and so is the class name
// itself.
TEST(JavaEnvironmentTest, WebSphereNamesComeFromTheApplicationCommandLine) {
    struct Case {
        const char* name;
        const char* arguments;  // after the launcher class
        const char* node;
        const char* cell;
    } cases[] = {
        {"full form", "com.ibm.ws.runtime.WsServer cfg cellA nodeB srvC", "srvC", "cellA"},
        {"no third-last blank: the cell runs from the start", "com.ibm.ws.runtime.WsServer nodeB srvC", "srvC",
         "com.ibm.ws.runtime.WsServer"},
        {"one blank: only the node", "com.ibm.ws.runtime.WsServer srvC", "srvC", nullptr},
        {"no blank: no names", "com.ibm.ws.runtime.WsServer", nullptr, nullptr},
        {"trailing blanks are trimmed", "com.ibm.ws.runtime.WsServer cfg cellA nodeB srvC   ", "srvC", "cellA"},
        {"without the server class: no names", "cfg cellA nodeB srvC", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        JavaEnvironment environment(nullptr);
        // The joined string is gone when this statement ends, so the fields read below must not
        // point into it.
        environment.setCommandLine((std::string("java com.ibm.ws.bootstrap.WSLauncher ") + c.arguments).c_str());
        environment.detectAppServer();
        // The launcher class alone decides the server, so the code is 2 even in rows that yield no
        // names.
        EXPECT_EQ(2, environment.getAppServer()) << c.name;
        EXPECT_EQ(text(c.node), text(environment.getNodeName())) << c.name;
        EXPECT_EQ(text(c.cell), text(environment.getCellName())) << c.name;
    }
}

// The command line's class path comes first and CLASSPATH is appended with a semicolon.
TEST(JavaEnvironmentTest, VariablesJoinTheClassPathAndNameAWebSphereServer) {
    CleanVariables clean;
    setenv("CLASSPATH", "env.jar", 1);
    // One of the WebSphere variables is enough to make it a WebSphere server; the cell name, whose
    // variable is unset, stays null.
    setenv("node_name", "nodeN", 1);
    JavaEnvironment environment(nullptr);
    environment.setCommandLine("java -cp cmd.jar com.acme.Main");
    ASSERT_EQ(0, environment.checkEnvironment());
    EXPECT_STREQ("cmd.jar;env.jar", environment.getClassPath());
    EXPECT_EQ(2, environment.getAppServer()) << "no start-up rule matched";
    EXPECT_STREQ("nodeN", environment.getNodeName());
    EXPECT_EQ(nullptr, environment.getCellName());

    // The variables are still set here, so the result shows that neither the server code nor the
    // node name "wl" is overwritten by node_name.
    JavaEnvironment weblogic(nullptr);
    weblogic.setCommandLine("java -Dweblogic.Name=wl weblogic.Server");
    ASSERT_EQ(0, weblogic.checkEnvironment());
    EXPECT_EQ(1, weblogic.getAppServer()) << "a start-up rule takes precedence over the variables";
    EXPECT_STREQ("wl", weblogic.getNodeName());
}

TEST(JavaEnvironmentTest, RealJvmReportsItsStartWithSecretsMasked) {
    CleanVariables clean;
    const std::string jar = testsupport::EmbeddedJvm::fixtureDirectory() + "/fixtures.jar";
    testsupport::ChildProcessSelf child({QV_JAVA_EXECUTABLE, "-Xmx32m", "-cp", "lib/a.jar:lib/b",
                                         "-Dsome.password=x", "-jar", jar.c_str(), "30", "--db.password=hunter2"});
    ASSERT_TRUE(child.started());
    testsupport::LogCapture capture;
    JavaEnvironment environment(capture.get());
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);

    // Only the values are masked: the option and the program argument keep their names and get
    // "***", and all other parameters appear unchanged.
    const std::string commandLine = std::string(QV_JAVA_EXECUTABLE) + " -Xmx32m -cp lib/a.jar:lib/b -Dsome.password=*** -jar " +
                                    jar + " 30 --db.password=***";
    struct Expected {
        const char* key;
        std::string value;  // "<absent>": no such key
    } expected[] = {
        {"agent.environment.commandLine", commandLine},
        {"agent.environment.commandLineMayBeTruncated", "true"},
        {"agent.environment.hasStartClass", "false"},
        {"agent.environment.startClass", "<absent>"},
        {"agent.environment.hasStartJar", "true"},
        {"agent.environment.startJar", jar},
        {"agent.environment.hasApplicationCommandLine", "true"},
        {"agent.environment.applicationCommandLine", "30 --db.password=***"},
        {"agent.environment.hasClassPath", "true"},
        {"agent.environment.classPath", "lib/a.jar:lib/b"},
        {"agent.environment.hasDetectedAppServer", "false"},
    };
    for (const Expected& e : expected) {
        // The default separates a key that was never written from one with an empty value.
        EXPECT_EQ(e.value, properties->getStringCopy(e.key, "<absent>").c_str()) << e.key;
    }
    EXPECT_TRUE(capture.hasLineEndingWith("Start jar: " + jar)) << capture.text();
    EXPECT_TRUE(capture.hasLineEndingWith("Application command line: 30 --db.password=***")) << capture.text();
    // The log is a second way out for the raw values, so it is searched as well as the properties.
    EXPECT_FALSE(capture.contains("hunter2"));
    EXPECT_FALSE(capture.contains("password=x"));
}

// The property replaces the class path of the scan and is not joined to it, unlike CLASSPATH
// above.
TEST(JavaEnvironmentTest, JvmtiClassPathPropertyReplacesTheScannedOne) {
    JavaVM* vm = testsupport::EmbeddedJvm::vm();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    testsupport::FakeJavaAgentAccess access;
    ASSERT_EQ(JNI_OK, vm->GetEnv(reinterpret_cast<void**>(&access.jvmti), JVMTI_VERSION_1_0));

    JavaEnvironment environment(nullptr, &access);
    // The scan comes first so that there is a value to replace.
    environment.setCommandLine("java -cp scanned.jar com.acme.Main");
    environment.readClassPathProperty();
    EXPECT_EQ(testsupport::EmbeddedJvm::fixtureDirectory(), text(environment.getClassPath()));

    // Without agent access there is no property to read, and the scanned class path must survive
    // the call.
    JavaEnvironment withoutJvmti(nullptr, nullptr);
    withoutJvmti.setCommandLine("java -cp scanned.jar com.acme.Main");
    withoutJvmti.readClassPathProperty();
    EXPECT_STREQ("scanned.jar", withoutJvmti.getClassPath());
}

TEST(JavaEnvironmentTest, MissingCommandLineIsLoggedAndLeavesItsFieldsEmpty) {
    CleanVariables clean;
    testsupport::ScratchDirectory empty("qvnoproc");
    platform::ProcessSelfSource source(empty.path());
    // The source is set for the whole process, so every reader gets the empty directory until it
    // is taken out again.
    platform::ProcessSelfSource::setCurrent(&source);
    testsupport::LogCapture capture;
    JavaEnvironment environment(capture.get());
    util::Properties* properties = environment.getProperties();
    // Done before the first assertion, because a failed ASSERT leaves the test at once and the
    // process would keep a pointer to a local object that is gone.
    platform::ProcessSelfSource::setCurrent(nullptr);
    ASSERT_NE(nullptr, properties);
    EXPECT_TRUE(capture.hasLineEndingWith("Could not retrieve command line")) << capture.text();
    // The flags must be present with the value "false"; a key left out would read "<absent>" and
    // fail.
    for (const char* key : {"agent.environment.hasCommandLine", "agent.environment.commandLineMayBeTruncated",
                            "agent.environment.hasStartClass", "agent.environment.hasStartJar",
                            "agent.environment.hasApplicationCommandLine", "agent.environment.hasClassPath"}) {
        EXPECT_STREQ("false", properties->getString(key, "<absent>")) << key;
    }
}

}  // namespace
