/*
 * Checks how the web server's ini directives become an options record. Text is parsed with the
 * known directives registered, then the tree is read into the record, where a missing or
 * unacceptable value is replaced by a default and reported to the log if there is one. Only a
 * missing name stops the reading, with an exception. The defaults of reading differ from the
 * values of a newly built record, so a record that was never read must not be taken for a
 * configured one.
 */
#include "technology/webserver/foundation/WebserverOptions.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using agent::config::ConfigFile;
using technology::ws::WebserverOptions;

// Parses text as "qvwsagent.ini" with the web-server directives known.
struct ParsedFile {
    explicit ParsedFile(const std::string& text, util::Log* log = nullptr) {
        // Both sets of names must be known before the text is parsed; an unregistered directive is
        // warned about and left out of the tree.
        WebserverOptions::registerKeys(file);
        technology::ws::WebserverDebugFlags::registerDirectives(file);
        file.parse("qvwsagent.ini", text.c_str(), static_cast<int32_t>(text.size()), log);
    }
    ConfigFile file;
};

// The record read from text, messages to log.
WebserverOptions readFrom(const std::string& text, util::Log* log) {
    // Parsed without a log, so the caller's log shows the messages of reading alone and the line
    // counts in the tests are not disturbed by the parser.
    ParsedFile parsed(text);
    WebserverOptions options;
    WebserverOptions::readFromConfig(options, log, parsed.file.getRoot());
    return options;
}

TEST(WebserverOptionsTest, ANewRecordAndAFileWithOnlyTheName) {
    // The record's own values are placeholders: a heap of 1024 lies below the smallest size that
    // reading accepts, and port 0 is outside the valid range. Reading a file with only a name
    // replaces them by 4194304 and 8001.
    WebserverOptions fresh;
    EXPECT_EQ(1024u, fresh.sharedMemoryHeapSize);
    EXPECT_EQ(0660u, fresh.sharedMemoryFilePermissions);
    EXPECT_EQ(0, fresh.masterAgentPort);
    EXPECT_FALSE(fresh.enableWebserverMetrics);

    testsupport::LogCapture log;
    WebserverOptions options = readFrom("name=ws1\n", log.get());
    EXPECT_STREQ("ws1", options.name.c_str());
    EXPECT_STREQ("", options.server.c_str());
    EXPECT_STREQ("", options.sharedMemoryFileName.c_str());
    EXPECT_EQ(4194304u, options.sharedMemoryHeapSize);
    EXPECT_EQ(8001, options.masterAgentPort);
    EXPECT_FALSE(options.removeTag);
    EXPECT_TRUE(options.compressInjectedResponse);
    EXPECT_TRUE(options.handleInternalRedirects);
    EXPECT_TRUE(options.enableWebserverMetrics);
    EXPECT_STREQ("x-ibm-incoming-enc-url", options.iisIncomingHeader.c_str());
    EXPECT_STREQ("htm:always,html:always,aspx:never", options.iisInjectionSpeedup.c_str());
    EXPECT_EQ(2000, options.udpQueueLowWatermark);
    EXPECT_EQ(50000, options.udpQueueHighWatermark);
    EXPECT_TRUE(log.hasLineEndingWith("No sharedmemoryfilename directive supplied in configuration. Using default."));
    EXPECT_TRUE(
        log.hasLineEndingWith("No sharedmemoryheapsize directive supplied in configuration. Using default: 4194304"));
    EXPECT_TRUE(log.hasLineEndingWith("No port directive supplied in configuration. Using default: 8001"));
}

TEST(WebserverOptionsTest, EveryDirectiveRead) {
    // The values differ from the defaults, so a directive that was read into the wrong field or
    // not at all shows up.
    WebserverOptions options = readFrom(
        "name=ws2\nserver=collector:9998\nsharedmemoryfilename=/tmp/shm\nsharedmemoryheapsize=2mib\nport=9000\n"
        "removetag=TRUE\ncompressinjectedresponse=false\nhandleinternalredirects=false\niisincomingheader=x-h\n"
        "enablewebservermetrics=false\niisinjectionspeedup=htm:never\nudpqueuelowwatermark=10\n"
        "udpqueuehighwatermark=20\n",
        nullptr);
    EXPECT_STREQ("collector:9998", options.server.c_str());
    EXPECT_STREQ("/tmp/shm", options.sharedMemoryFileName.c_str());
    EXPECT_EQ(2097152u, options.sharedMemoryHeapSize);
    EXPECT_EQ(9000, options.masterAgentPort);
    EXPECT_TRUE(options.removeTag);
    EXPECT_FALSE(options.compressInjectedResponse);
    EXPECT_FALSE(options.handleInternalRedirects);
    EXPECT_STREQ("x-h", options.iisIncomingHeader.c_str());
    EXPECT_FALSE(options.enableWebserverMetrics);
    EXPECT_STREQ("htm:never", options.iisInjectionSpeedup.c_str());
    EXPECT_EQ(10, options.udpQueueLowWatermark);
    EXPECT_EQ(20, options.udpQueueHighWatermark);
}

struct PortCase {
    const char* name;
    const char* line;
    uint16_t port;
    bool warned;
};

TEST(WebserverOptionsTest, PortRange) {
    const PortCase cases[] = {
        {"lowest", "port=1\n", 1, false},         {"highest", "port=65535\n", 65535, false},
        {"zero", "port=0\n", 8001, true},         {"above", "port=70000\n", 8001, true},
        {"unreadable", "port=abc\n", 8001, true},  // the record's port 0 is out of range
    };
    // The range is checked before the value is narrowed to 16 bits. Otherwise 70000 would wrap to
    // 4464 and pass as a valid port.
    for (const PortCase& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(c.port, readFrom(std::string("name=p\n") + c.line, log.get()).masterAgentPort) << c.name;
        // Cuts the value out of the line: five characters of "port=" in front and the newline
        // behind, six in all. For "port=abc\n", nine characters long, that leaves three, "abc".
        std::string value = std::string(c.line).substr(5, std::string(c.line).size() - 6);
        EXPECT_EQ(c.warned, log.contains("Invalid value for directive port: '" + value + "'.")) << c.name;
        EXPECT_TRUE(log.hasLineEndingWith("Master agent port: " + std::to_string(c.port))) << c.name;
    }
}

struct HeapCase {
    const char* name;
    const char* value;
    uint32_t size;
    bool warned;
};

TEST(WebserverOptionsTest, SharedMemoryHeapSizeRange) {
    // Both limits belong to the range: 1mib is 1048576 and 134217728 is 128 times that. 1048575
    // misses the lower limit by one byte and 129mib is 135266304, above the upper one. Units are
    // read in any case, so 2048KiB is 2097152.
    const HeapCase cases[] = {
        {"one mebibyte", "1mib", 1048576, false},   {"128 mebibytes in bytes", "134217728", 134217728, false},
        {"kibibytes", "2048KiB", 2097152, false},   {"below", "1048575", 4194304, true},
        {"129 mebibytes", "129mib", 4194304, true}, {"unreadable", "lots", 4194304, true},
    };
    for (const HeapCase& c : cases) {
        testsupport::LogCapture log;
        std::string text = std::string("name=h\nsharedmemoryheapsize=") + c.value + "\n";
        EXPECT_EQ(c.size, readFrom(text, log.get()).sharedMemoryHeapSize) << c.name;
        std::string warning = std::string("Invalid shared memory heap size: ") + c.value +
                              ". Must be between 1048576 and 134217728. Using default: 4194304.";
        EXPECT_EQ(c.warned, log.hasLineEndingWith(warning)) << c.name;
        // The size is announced only when it came from the file. After a warning, which already
        // names the default, the second line is left out.
        EXPECT_EQ(!c.warned, log.hasLineEndingWith("Shared memory heap size: " + std::to_string(c.size))) << c.name;
    }
}

struct PermissionsCase {
    const char* name;
    const char* value;  // null: no directive
    uint32_t mode;
    const char* warning;  // part of the one warning line, null for none
};

TEST(WebserverOptionsTest, SharedMemoryFilePermissionsNeverReachOtherAccounts) {
    // A leading zero means octal, otherwise the number is decimal: 384 is 0600 and 420 is 0644. A
    // mode within 0777 is adjusted, not refused: rights of others and execute rights go, and the
    // owner gets read and write, so 0460 becomes 0660. Decimal 660 is 01224, beyond 0777, and is
    // refused like 02660; adjusting it would yield rights nobody wrote down. A refused value gives
    // 0660.
    const PermissionsCase cases[] = {
        {"absent", nullptr, 0660, nullptr},
        {"octal", "0640", 0640, nullptr},
        {"decimal", "384", 0600, nullptr},
        {"world-writable", "0666", 0660, "Shared memory file permissions 0666 adjusted to 0660"},
        {"world-readable, decimal", "420", 0640, "Shared memory file permissions 420 adjusted to 0640"},
        {"owner without writing", "0460", 0660, "Shared memory file permissions 0460 adjusted to 0660"},
        {"group execute", "0670", 0660, "Shared memory file permissions 0670 adjusted to 0660"},
        {"decimal read as beyond the mode bits", "660", 0660,
         "Invalid shared memory file permissions: 660. Using default: 0660."},
        {"set-group-id", "02660", 0660, "Invalid shared memory file permissions: 02660. Using default: 0660."},
        {"not octal", "0680", 0660, "Invalid shared memory file permissions: 0680. Using default: 0660."},
        {"negative", "-1", 0660, "Invalid shared memory file permissions: -1. Using default: 0660."},
        {"text", "rw-rw----", 0660, "Invalid shared memory file permissions: rw-rw----. Using default: 0660."},
    };
    for (const PermissionsCase& c : cases) {
        testsupport::LogCapture log;
        std::string text = "name=m\n";
        if (c.value != nullptr) text += std::string("sharedmemoryunixfilepermissions=") + c.value + "\n";
        WebserverOptions options;
        options.sharedMemoryFilePermissions = 0666;  // a record's earlier value is not kept
        // Parsed by hand instead of through readFrom, because the record must hold a value before
        // it is read.
        ParsedFile parsed(text);
        WebserverOptions::readFromConfig(options, log.get(), parsed.file.getRoot());
        EXPECT_EQ(c.mode, options.sharedMemoryFilePermissions) << c.name;
        EXPECT_EQ(c.warning == nullptr ? 0 : 1, log.countLines("warning")) << c.name << "\n" << log.text();
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << c.name << "\n" << log.text();
        }
    }
}

TEST(WebserverOptionsTest, BooleansThatAreNeitherTrueNorFalseTakeTheirDefaults) {
    ParsedFile parsed(
        "name=b\nremovetag=yes\ncompressinjectedresponse=1\nhandleinternalredirects=no\nenablewebservermetrics=x\n");
    WebserverOptions options;
    // Both fields start opposite to their defaults, so a reader that merely skipped the bad text
    // would leave them wrong. This differs from the debug flags, where an unreadable value keeps
    // the bit as it was.
    options.removeTag = true;
    options.compressInjectedResponse = false;
    WebserverOptions::readFromConfig(options, nullptr, parsed.file.getRoot());
    EXPECT_FALSE(options.removeTag);
    EXPECT_TRUE(options.compressInjectedResponse);
    EXPECT_TRUE(options.handleInternalRedirects);
    EXPECT_TRUE(options.enableWebserverMetrics);
}

TEST(WebserverOptionsTest, MissingNameIsAConfigurationError) {
    ParsedFile parsed("server=c\nport=9001\n");
    WebserverOptions options;
    try {
        WebserverOptions::readFromConfig(options, nullptr, parsed.file.getRoot());
        FAIL() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_STREQ("Directive 'name' missing in the ini file.", e.what());
    }
    // The exception does not roll anything back: fields read before the name keep their new
    // values, so a caller that catches it holds a partly filled record.
    EXPECT_EQ(9001, options.masterAgentPort);  // read before the name
}

TEST(WebserverOptionsTest, RegisteredDirectivesLoadWithoutWarnings) {
    testsupport::LogCapture log;
    ParsedFile parsed(
        "name=r\nport=1\nsharedmemoryfilename=f\nsharedmemoryheapsize=1mib\nsharedmemoryunixfilepermissions=432\n"
        "removetag=true\ncompressinjectedresponse=true\niisincomingheader=h\nenablewebservermetrics=true\n"
        "iisinjectionspeedup=s\nudpqueuelowwatermark=1\nudpqueuehighwatermark=2\nismasteragentserviceinstalled=true\n"
        "handleinternalredirects=true\ndebuginjection=true\ndebugdisablejsagentcorsdownload=true\nunknownthing=1\n",
        log.get());
    EXPECT_NE(nullptr, parsed.file.getRoot().findChild("ismasteragentserviceinstalled"));
    EXPECT_NE(nullptr, parsed.file.getRoot().findChild("debugdisablejsagentcorsdownload"));
    // An unknown directive costs one warning and its place in the tree, but does not stop the
    // parsing. The single warning in total also proves that the registered names caused none.
    EXPECT_EQ(nullptr, parsed.file.getRoot().findChild("unknownthing"));
    EXPECT_EQ(1, log.countLines("unknownthing")) << log.text();
    EXPECT_EQ(1, log.countLines("warning")) << log.text();
}

}  // namespace
