// The PHP entry's engine detection over stand-ins of the engine's library: each case loads one
// (tests/phpengines/<row>/libphp5.so or libphp5ts.so) and unloads it again, so that exactly one
// engine is in the process while the case runs.
#include "launcher/bootstrap/PhpEntry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/LogCapture.h"

namespace {

namespace lb = launcher::bootstrap;

std::string engineLibrary(const std::string& row, const std::string& form) {
    return std::string(QV_BINARY_DIR) + "/tests/phpengines/" + row + "/lib" + form + ".so";
}

// One engine stand-in loaded for the life of the object.
class LoadedEngine {
public:
    LoadedEngine(const std::string& row, const std::string& form)
        : path_(engineLibrary(row, form)), handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedEngine() {
        if (handle_ != nullptr) dlclose(handle_);
        EXPECT_FALSE(testsupport::isLibraryLoaded(path_)) << path_;
    }
    bool isLoaded() const { return handle_ != nullptr; }

private:
    std::string path_;
    void* handle_;
};

std::vector<std::string> toVector(const lb::PhpMessages& messages) {
    std::vector<std::string> result;
    for (uint64_t i = 0; i < messages.size(); ++i) result.emplace_back(messages.get(i).c_str());
    return result;
}

struct VersionCase {
    const char* row;
    const char* message;      // the version message
    const char* library;      // the library name without the thread-safety suffix; "" for none
    const char* description;  // the server description
};

const VersionCase VERSION_CASES[] = {
    {"52", "bootstrap: Detected unsupported PHP version 5.2.x: Zend Engine v2.2.0", "", "PHP "},
    {"53", "bootstrap: Detected PHP version 5.3.x: Zend Engine v2.3.9", "qvphpagent53", "PHP 5.3"},
    {"54", "bootstrap: Detected PHP version 5.4.x: Zend Engine v2.4.0", "qvphpagent54", "PHP 5.4"},
    {"55", "bootstrap: Detected PHP version 5.5.x: Zend Engine v2.5.0", "qvphpagent55", "PHP 5.5"},
    {"56", "bootstrap: Detected PHP version 5.6.x: Zend Engine v2.6.0, Copyright Zend Technologies", "qvphpagent56",
     "PHP 5.6"},
    {"70", "bootstrap: Detected PHP version 7.0.x: Zend Engine v3.0.0", "qvphpagent7plus", "PHP 7.0"},
    {"71", "bootstrap: Detected PHP version 7.1.x: Zend Engine v3.1.0", "qvphpagent7plus", "PHP 7.1"},
    {"72", "bootstrap: Detected PHP version 7.2.x: Zend Engine v3.2.0", "qvphpagent7plus", "PHP 7.2"},
    {"73", "bootstrap: Detected PHP version 7.3 or newer: Zend Engine v3.3.0", "qvphpagent7plus", "PHP 7.X"},
    {"40", "bootstrap: Detected PHP version 7.3 or newer: Zend Engine v4.0.0", "qvphpagent7plus", "PHP 7.X"},
    {"27", "bootstrap: unknown Zend version: Zend Engine v2.7.0", "", "PHP "},
    // No character follows the major digit.
    {"short", "bootstrap: unknown Zend version: Zend Engine v9", "", "PHP "},
    {"case", "bootstrap: unknown Zend version: zend engine v2.6.0", "", "PHP "},
    // An engine that has not started answers no text.
    {"none", "bootstrap: unknown Zend version: ", "", "PHP "},
};

TEST(PhpEntryTest, EngineVersionsChooseTheAgentLibrary) {
    struct Form {
        const char* library;
        const char* suffix;
        const char* message;
    } forms[] = {
        {"php5", "", "bootstrap: Detected non-ts PHP (tsrm_startup absent)"},
        {"php5ts", "_ts", "bootstrap: Detected ts PHP (tsrm_startup present)"},
    };
    for (const VersionCase& c : VERSION_CASES) {
        for (const Form& form : forms) {
            const std::string label = std::string(c.row) + " " + form.library;
            LoadedEngine engine(c.row, form.library);
            ASSERT_TRUE(engine.isLoaded()) << label << ": " << dlerror();
            lb::PhpMessages messages;
            const util::String name = lb::phpAgentLibraryName(messages);
            std::vector<std::string> expected{c.message};
            std::string library;
            if (*c.library != '\0') {
                library = std::string(c.library) + form.suffix;
                expected.emplace_back(form.message);
            }
            EXPECT_EQ(library, name.c_str()) << label;
            EXPECT_EQ(expected, toVector(messages)) << label;
            lb::PHPOptionsStringConsumer consumer;
            EXPECT_STREQ(c.description, consumer.getServerDescription().c_str()) << label;
        }
    }
}

TEST(PhpEntryTest, WithoutAnEngineNothingIsChosen) {
    lb::PhpMessages messages;
    EXPECT_STREQ("", lb::phpAgentLibraryName(messages).c_str());
    EXPECT_EQ(std::vector<std::string>{"bootstrap: cannot resolve get_zend_version"}, toVector(messages));
    EXPECT_STREQ("PHP ", lb::PHPOptionsStringConsumer().getServerDescription().c_str());
}

// A CLI, CGI or FastCGI build carries the engine in the program: tests/phpengines/cli/php is such a
// program (a 5.5 engine, thread-safe), which prints what the detection chose.
TEST(PhpEntryTest, EngineInTheProgramItself) {
    const std::string program = std::string(QV_BINARY_DIR) + "/tests/phpengines/cli/php";
    FILE* output = popen(("'" + program + "'").c_str(), "r");
    ASSERT_NE(nullptr, output);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), output) != nullptr) text += buffer;
    EXPECT_EQ(0, pclose(output)) << text;
    EXPECT_EQ(
        "bootstrap: Detected PHP version 5.5.x: Zend Engine v2.5.0\n"
        "bootstrap: Detected ts PHP (tsrm_startup present)\n"
        "qvphpagent55_ts\n",
        text);
}

// A CGI server names its interface in every process it starts; a FastCGI process or the command
// line has no such variable, and another text is no CGI server's (the name's case does not count).
TEST(PhpEntryTest, AProcessStartedByACgiServerIsKnownByItsGatewayInterface) {
    const struct {
        const char* value;  // null: unset
        bool cgi;
    } rows[] = {{"CGI/1.1", true}, {"CGI/1.0", true}, {nullptr, false}, {"", false}, {"cgi/1.1", true},
                {"FastCGI/1.0", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
        if (row.value != nullptr) {
            ASSERT_EQ(0, setenv("GATEWAY_INTERFACE", row.value, 1));
        } else {
            ASSERT_EQ(0, unsetenv("GATEWAY_INTERFACE"));
        }
        EXPECT_EQ(row.cgi, lb::runsAsCgi());
    }
    unsetenv("GATEWAY_INTERFACE");
}

TEST(PhpEntryTest, ConsumerSetsThePhpOptions) {
    // Longer than the texts the bootstrap reads from the environment: set whole.
    const std::string server(300, 'u');
    const std::string options = "name=php,server=" + server + ",apikey=s3cret";
    for (bool debug : {false, true}) {
        testsupport::LogCapture log;
        unsetenv("QV_PHP_OPTIONS");
        lb::PHPOptionsStringConsumer consumer;
        consumer.consume(options.c_str(), debug, log.get());
        EXPECT_STREQ(options.c_str(), getenv("QV_PHP_OPTIONS"));
        EXPECT_EQ(debug, log.contains("Setting QV_PHP_OPTIONS to name=php,server=" + server + ",apikey=***"))
            << log.text();
        EXPECT_FALSE(log.contains("s3cret")) << log.text();
    }
    unsetenv("QV_PHP_OPTIONS");
}

}  // namespace
