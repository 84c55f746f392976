/*
 * Checks how the handler lists the agent's log files, sends one back and converts mainframe log
 * files. The tests capture the handler's output in a BlockConnection and decode it with a Reader,
 * field by field, ending with a check that nothing is left over. Listing and retrieval share state
 * in the handler: a path can be retrieved only if a listing reported it, so tests list first and
 * then switch to a new connection for the answer. The mainframe tests work on bytes in memory and
 * need no connection.
 */
#include "agent/LogFileRequestHandler.h"

#include <apr_file_io.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "platform/Thread.h"
#include "support/agent/RecordingConnection.h"
#include "support/base/ScratchDirectory.h"
#include "util/Bin.h"
#include "util/Exceptions.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using agent::LogFileRequestHandler;
using testsupport::ScratchDirectory;

// Records the size of every raw block written besides the bytes.
class BlockConnection : public testsupport::RecordingConnection {
public:
    // Notes the size before the base class takes the bytes, so blocks shows the handler's own
    // splitting, which the joined stream no longer reveals.
    void write(const void* bytes, uint32_t n) override {
        blocks.push_back(n);
        RecordingConnection::write(bytes, n);
    }
    std::string bytes() {
        flush();
        std::string all;
        for (const std::string& s : sessions()) all += s;
        return all;
    }
    std::vector<uint32_t> blocks;
};

// Reads what the handler wrote, in the connection's encoding.
class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    uint8_t byte() {
        need(1);
        return static_cast<uint8_t>(bytes_[pos_++]);
    }
    int32_t int32() {
        uint32_t v = 0;
        // The first byte ends up highest, so 00 00 3C 00 reads as 15360. The value is built
        // unsigned and turned signed at the end, which keeps the shifts clear of the sign bit.
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<int32_t>(v);
    }
    int64_t int64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return static_cast<int64_t>(v);
    }
    std::string string() {
        need(2);
        pos_ += 2;  // character set
        const int32_t n = int32();
        // A negative length marks a null string and has no bytes after it. The text "<null>" keeps
        // it apart from an empty string.
        if (n < 0) return "<null>";
        return raw(static_cast<size_t>(n));
    }
    std::string raw(size_t n) {
        need(n);
        std::string out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    void need(size_t n) {
        // Throwing makes an answer that is too short fail the running test instead of yielding a
        // partial value.
        if (pos_ + n > bytes_.size()) throw std::runtime_error("short answer");
    }
    std::string bytes_;
    size_t pos_ = 0;
};

// One file of a listing. The times are in milliseconds, as the comparison with APR's file time
// shows.
struct Entry {
    std::string path;
    int64_t created;
    int64_t modified;
    int64_t size;
};

// The order of the reads is the order on the wire and must not change. A count of zero or less
// gives an empty list.
std::vector<Entry> readList(Reader& reader) {
    std::vector<Entry> entries;
    const int32_t count = reader.int32();
    for (int32_t i = 0; i < count; ++i) {
        Entry e;
        e.path = reader.string();
        e.created = reader.int64();
        e.modified = reader.int64();
        e.size = reader.int64();
        entries.push_back(e);
    }
    return entries;
}

std::string pid() { return std::to_string(platform::currentProcessId()); }

// A request payload: the collector's string form (16-bit length, bytes).
std::unique_ptr<agent::communication::ByteBuffer> request(const std::string& path) {
    auto buffer = std::make_unique<agent::communication::ByteBuffer>(static_cast<uint32_t>(path.size() + 2));
    // The length covers the path alone, not its own two bytes: a path of 5 bytes makes a buffer of
    // 7. An empty path becomes a payload with just the length 0. Paths must stay below 32768 bytes
    // for the length to remain positive.
    buffer->putShort(static_cast<int16_t>(path.size()));
    buffer->put(reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()));
    buffer->flip();
    return buffer;
}

// A log directory with the agent's log named "myagent.log" and a handler over it.
class LogDirectory : public ::testing::Test {
protected:
    // Members are built in declaration order, so log exists before handler takes its address. The
    // file level is FINEST so that tests can look for messages of any level, while the console
    // stays quiet.
    LogDirectory() : log(nullptr) {
        log.setConsoleLevel(util::Log::NONE);
        log.setFileLevel(util::Log::FINEST);
        log.setFile(false, util::String(dir.file("myagent.log").c_str()), 100000000, false, true);
        handler.setConnection(&connection);
    }
    // This body runs before the members are destroyed, so the log file is closed while dir still
    // exists.
    ~LogDirectory() override { log.closeFile(); }

    std::string logText() {
        log.flush();
        return testsupport::readWholeFile(log.getFileName().c_str());
    }
    std::string file(const std::string& name, size_t size) {
        std::string content;
        // The cycle of 26 letters reveals misplaced blocks: 15360 % 26 is 20, so the second block
        // of a 15361-byte file starts with 'u', not 'a'.
        for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
        EXPECT_TRUE(testsupport::writeWholeFile(dir.file(name), content));
        return content;
    }

    ScratchDirectory dir{"qvlogfiles"};
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "LogDirectoryTest"};
    util::Log log;
    BlockConnection connection;
    LogFileRequestHandler handler{&log};
};

// Three files carry "myagent_" and count for all processes. For this process alone the ".0.log"
// file drops out too, although it has the right process number. The directory fits the name
// pattern and must still be missing from both results.
TEST_F(LogDirectory, ListsThisAgentsFilesForAllProcessesOrOnlyThisOne) {
    file("myagent_" + pid() + ".log", 10);
    file("myagent_" + pid() + ".0.log", 20);
    file("myagent_999999999.log", 30);
    file("other.log", 40);
    file("myagentX_" + pid() + ".log", 50);
    ASSERT_EQ(apr_dir_make(dir.file("myagent_dir").c_str(), APR_FPROT_OS_DEFAULT, pool.getPool()), APR_SUCCESS);

    struct Row {
        const char* name;
        bool allProcesses;
        std::set<std::string> expected;
    } rows[] = {
        {"all processes", true,
         {"myagent_" + pid() + ".log", "myagent_" + pid() + ".0.log", "myagent_999999999.log"}},
        {"this process", false, {"myagent_" + pid() + ".log"}},
    };
    for (const Row& row : rows) {
        BlockConnection out;
        handler.setConnection(&out);
        handler.listLogFiles(row.allProcesses, nullptr);
        Reader reader(out.bytes());
        std::set<std::string> names;
        for (const Entry& e : readList(reader)) {
            const std::string prefix = dir.path() + "/";
            ASSERT_EQ(e.path.compare(0, prefix.size(), prefix), 0) << row.name << ": " << e.path;
            const std::string name = e.path.substr(prefix.size());
            names.insert(name);
            apr_finfo_t info;
            ASSERT_EQ(apr_stat(&info, e.path.c_str(), APR_FINFO_SIZE | APR_FINFO_MTIME, pool.getPool()), APR_SUCCESS);
            EXPECT_EQ(e.size, info.size) << row.name << ": " << name;
            // APR keeps mtime in microseconds and the listing sends milliseconds: 5123456 becomes
            // 5123.
            EXPECT_EQ(e.modified, info.mtime / 1000) << row.name << ": " << name;
            // Listing also records the paths, and retrieveLogFile() relies on that record.
            EXPECT_TRUE(handler.isListedPath(util::String(e.path.c_str()))) << row.name << ": " << name;
        }
        EXPECT_TRUE(reader.atEnd()) << row.name;
        EXPECT_EQ(names, row.expected) << row.name;
    }
}

TEST_F(LogDirectory, EmptyOrMissingDirectoryListsNothing) {
    handler.listLogFiles(true, nullptr);
    // An empty listing is still an answer, the int32 count 0. The explicit length 4 is needed
    // because the string would otherwise end at the first zero byte.
    EXPECT_EQ(connection.bytes(), std::string("\0\0\0\0", 4));

    util::Log gone(nullptr);
    gone.setConsoleLevel(util::Log::NONE);
    gone.setFileLevel(util::Log::NONE);
    {
        // The inner scope destroys the directory while the log keeps its file name, so the handler
        // is left with a directory that no longer exists.
        ScratchDirectory removed("qvgone");
        gone.setFile(false, util::String(removed.file("myagent.log").c_str()), 1000000, false, true);
    }
    LogFileRequestHandler orphan(&gone);
    BlockConnection out;
    orphan.setConnection(&out);
    orphan.listLogFiles(true, nullptr);
    EXPECT_EQ(out.bytes(), std::string("\0\0\0\0", 4));
}

// With process number 123, "myagent_123.log" and plain "myagent_123" belong to this process, but
// "myagent_123.0.log" counts only when all processes are wanted. The agent name must be followed
// by an underscore, so "myagent.log" and "myagentx_123.log" are never collected.
TEST(LogFileCollectRule, NamesOfTheAgentAndProcess) {
    struct Row {
        std::string name;
        bool thisProcess;
        bool allProcesses;
    } rows[] = {
        {"myagent_" + pid() + ".log", true, true},
        {"myagent_" + pid() + ".0.log", false, true},
        {"myagent_" + pid(), true, true},
        {"myagent_host_" + pid() + ".log", true, true},  // text after the first inner "_"
        {"myagent__" + pid() + ".log", false, true},     // a leading "_" keeps the text whole
        {"myagent.log", false, false},
        {"other.log", false, false},
        {"myagentx_" + pid() + ".log", false, false},
    };
    LogFileRequestHandler handler(nullptr);
    for (const Row& row : rows) {
        apr_finfo_t info;
        // All fields but the name are zero, so the expected answers have to follow from the name
        // alone.
        std::memset(&info, 0, sizeof(info));
        info.name = row.name.c_str();
        EXPECT_EQ(handler.shouldCollect(info, "myagent", false), row.thisProcess) << row.name;
        EXPECT_EQ(handler.shouldCollect(info, "myagent", true), row.allProcesses) << row.name;
    }
}

TEST_F(LogDirectory, RetrievesListedFileInBlocksOfAtMost15360Bytes) {
    struct Row {
        const char* name;
        size_t size;
        std::vector<uint32_t> blocks;
    } rows[] = {
        {"empty", 0, {}},
        {"one block", 15360, {15360}},
        {"one byte more", 15361, {15360, 1}},
    };
    for (const Row& row : rows) {
        const std::string name = "myagent_" + pid() + ".log";
        const std::string content = file(name, row.size);
        BlockConnection listing;
        handler.setConnection(&listing);
        // Without this listing the path would be refused. It goes to its own connection so that
        // its bytes stay out of the answer under test.
        handler.listLogFiles(false, nullptr);

        BlockConnection out;
        handler.setConnection(&out);
        auto payload = request(dir.file(name));
        ASSERT_TRUE(handler.retrieveLogFile(*payload)) << row.name;
        // The first raw write is the path's bytes, the rest the content.
        ASSERT_FALSE(out.blocks.empty()) << row.name;
        EXPECT_EQ(out.blocks.front(), dir.file(name).size()) << row.name;
        // A file of 15361 bytes goes out as 15360 and 1, and an empty file causes no content write
        // at all rather than one of size 0.
        const std::vector<uint32_t> contentBlocks(out.blocks.begin() + 1, out.blocks.end());
        EXPECT_EQ(contentBlocks, row.blocks) << row.name;

        Reader reader(out.bytes());
        EXPECT_EQ(reader.byte(), 1) << row.name;
        EXPECT_EQ(reader.string(), dir.file(name)) << row.name;
        reader.int64();
        reader.int64();
        EXPECT_EQ(reader.int64(), static_cast<int64_t>(row.size)) << row.name;
        const int32_t length = reader.int32();
        EXPECT_EQ(length, static_cast<int32_t>(row.size)) << row.name;
        // The length is followed by itself XOR 0xAAAAAAAA, so a receiver can check it: 15360 is
        // 0x00003C00 and gives 0xAAAA96AA, and length 0 gives 0xAAAAAAAA.
        EXPECT_EQ(static_cast<uint32_t>(reader.int32()), static_cast<uint32_t>(length) ^ 0xAAAAAAAAu) << row.name;
        EXPECT_EQ(reader.raw(row.size), content) << row.name;
        EXPECT_TRUE(reader.atEnd()) << row.name;
    }
}

TEST_F(LogDirectory, UnlistedOrVanishedFilesAnswerStatusZeroOnly) {
    const std::string listed = "myagent_" + pid() + ".log";
    file(listed, 5);
    handler.listLogFiles(false, nullptr);
    const std::string unlisted = "myagent_" + pid() + ".0.log";
    file(unlisted, 5);  // exists, but the latest listing (this process only) did not report it
    // Removed after the listing, so the path is still accepted and the failure comes from opening
    // the file. Removed earlier, it would be just another unlisted path.
    ASSERT_EQ(apr_file_remove(dir.file(listed).c_str(), pool.getPool()), APR_SUCCESS);

    const std::string cases[] = {dir.file(unlisted), dir.file(listed), "/etc/passwd", ""};
    for (const std::string& path : cases) {
        BlockConnection out;
        handler.setConnection(&out);
        auto payload = request(path);
        // The result is true even when no file is sent: the request counts as handled, and the
        // single status byte 0 is the whole answer.
        EXPECT_TRUE(handler.retrieveLogFile(*payload)) << path;
        EXPECT_EQ(out.bytes(), std::string(1, '\0')) << path;
    }
    EXPECT_NE(logText().find("Could not open file " + dir.file(listed)), std::string::npos);
}

TEST_F(LogDirectory, ShortPayloadThrowsBeforeWriting) {
    // One byte cannot hold the 16-bit length. The throw has to come before any output, or the
    // collector would be left with the start of an answer.
    agent::communication::ByteBuffer payload(1);
    payload.put(static_cast<uint8_t>(0));
    payload.flip();
    EXPECT_ANY_THROW(handler.retrieveLogFile(payload));
    EXPECT_EQ(connection.bytes(), "");
}

// The content part: a file shorter than announced is padded with zeros, a larger one is cut
// at the maximum size.
class CappedHandler : public LogFileRequestHandler {
public:
    explicit CappedHandler(util::Log* log) : LogFileRequestHandler(log) {}
    // Lowers the limit so that a file of 300 bytes is enough to reach the truncation.
    int32_t getMaxFileSize() override { return 10; }
};

TEST_F(LogDirectory, ContentIsPaddedOrCutToTheAnnouncedLength) {
    const std::string content = file("data.bin", 300);
    struct Row {
        const char* name;
        int64_t announced;
        int32_t max;  // 0: the default maximum
        std::string expected;
    } rows[] = {
        {"shrunk by 100 bytes", 400, 0, content + std::string(100, '\0')},
        {"exact", 300, 0, content},
        {"larger than the maximum", 300, 10, content.substr(0, 10)},
    };
    for (const Row& row : rows) {
        apr_file_t* f = nullptr;
        ASSERT_EQ(apr_file_open(&f, dir.file("data.bin").c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool.getPool()),
                  APR_SUCCESS);
        BlockConnection out;
        CappedHandler capped(&log);
        LogFileRequestHandler plain(&log);
        LogFileRequestHandler& h = row.max != 0 ? static_cast<LogFileRequestHandler&>(capped) : plain;
        h.setConnection(&out);
        h.writeFileContent(f, row.announced);
        apr_file_close(f);
        Reader reader(out.bytes());
        const int32_t length = reader.int32();
        // The length sent is the number of bytes that follow, not the file's size: 400 for the
        // shrunk file, 100 of them zeros, and 10 for the capped one. This keeps the receiver in
        // step with the stream.
        EXPECT_EQ(length, static_cast<int32_t>(row.expected.size())) << row.name;
        EXPECT_EQ(static_cast<uint32_t>(reader.int32()), static_cast<uint32_t>(length) ^ 0xAAAAAAAAu) << row.name;
        EXPECT_EQ(reader.raw(row.expected.size()), row.expected) << row.name;
        EXPECT_TRUE(reader.atEnd()) << row.name;
    }
    const std::string text = logText();
    EXPECT_NE(text.find("Unable to read file completely, 100 bytes remaining"), std::string::npos);
    EXPECT_NE(text.find("File larger than 10 bytes, truncating"), std::string::npos);
}

// A mainframe-side log file: header (valid flag, 2 bytes, k and k bytes, 16 bytes, int64,
// content length, int32), then EBCDIC content.
std::string mainframeFile(bool valid, int32_t k, int32_t contentLength, const std::string& ebcdic) {
    // The fixed fields take 1 + 2 + 4 + 16 + 8 + 4 + 4 = 39 bytes, so the header has 39 + k bytes,
    // or 39 when k is negative.
    std::string bytes;
    auto int32 = [&bytes](int32_t v) {
        // Writes the highest byte first. The unsigned cast makes negative values shift
        // predictably: -7 becomes FF FF FF F9.
        for (int i = 3; i >= 0; --i) bytes += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
    };
    bytes += static_cast<char>(valid ? 1 : 0);
    bytes += std::string(2, 'x');
    int32(k);
    if (k > 0) bytes += std::string(static_cast<size_t>(k), 'k');
    bytes += std::string(16, 's');
    bytes += std::string(8, '\0');
    int32(contentLength);
    int32(0);
    return bytes + ebcdic;
}

TEST(MainframeLogFile, ConvertsContentAndBoundsItToTheReceivedBytes) {
    testsupport::ScratchDirectory dir("qvmainframe");
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::NONE);
    log.setFileLevel(util::Log::FINEST);
    log.setFile(false, util::String(dir.file("m.log").c_str()), 1000000, false, true);
    LogFileRequestHandler handler(&log);

    const std::string abc("\xC1\xC2\xC3", 3);  // "ABC" in EBCDIC
    const size_t h = mainframeFile(true, 4, 0, "").size();
    struct Row {
        const char* name;
        std::string input;
        std::string expectedContent;
    } rows[] = {
        {"announced as received", mainframeFile(true, 4, 3, abc), "ABC"},
        {"announced less", mainframeFile(true, 4, 2, abc), "AB"},
        {"announced 500, carries 300", mainframeFile(true, 4, 500, std::string(300, '\xC1')), std::string(300, 'A')},
        {"no content", mainframeFile(true, 4, 0, abc), ""},
        {"negative content length", mainframeFile(true, 4, -7, abc), ""},
    };
    for (const Row& row : rows) {
        util::Bin bytes(row.input.data(), static_cast<uint32_t>(row.input.size()));
        ASSERT_TRUE(handler.convertMainframeLogFile(bytes)) << row.name;
        const std::string out(reinterpret_cast<const char*>(bytes.getData()), bytes.getLength());
        // The header stays as received, including the announced content length: where 500 is
        // announced the field still says 500, although 300 bytes follow.
        EXPECT_EQ(out.substr(0, h), row.input.substr(0, h)) << row.name;
        // The smaller of the announced and the received length decides, and a negative
        // announcement leaves no content. The result can therefore be shorter than the input.
        EXPECT_EQ(out.substr(h), row.expectedContent) << row.name;
    }
    log.flush();
    EXPECT_NE(testsupport::readWholeFile(log.getFileName().c_str()).find("File is being truncated from 500 to 300"),
              std::string::npos);

    // A bad header is a result, never a throw: the bytes stay as received and the line says why
    // (each row its own line: the log writes a repeated severe line once a minute).
    const std::string full = mainframeFile(true, 4, 3, abc);
    // The byte counts follow from the 39 + k header. With k = -1 and 3 content bytes the input has
    // 42; k = 8 needs 47, but the input stops at 43 + 3 = 46. The k = 970 row has 1009 bytes and
    // yet reports 1000, the header limit.
    struct Bad {
        const char* name;
        std::string input;
        const char* line;
    } bad[] = {
        {"invalid header", mainframeFile(false, 4, 3, abc), "the header is corrupt."},
        {"negative skip", mainframeFile(true, -1, 3, abc), "its header is cut short (42 bytes)."},
        {"skip past the bytes", mainframeFile(true, 5000, 3, "").substr(0, 600), "its header is cut short (600 bytes)."},
        {"name past the header limit", mainframeFile(true, 970, 0, ""), "its header is cut short (1000 bytes)."},
        {"header cut short", full.substr(0, 12), "its header is cut short (12 bytes)."},
        {"header one byte short", mainframeFile(true, 8, 3, abc).substr(0, h + 3), "its header is cut short (46 bytes)."},
        {"name length cut short", full.substr(0, 5), "its header is cut short (5 bytes)."},
        {"empty", "", "its header is cut short (0 bytes)."},
    };
    for (const Bad& row : bad) {
        log.flush();
        // Marks where this row's lines begin, so that a line logged for an earlier row cannot
        // satisfy the search below.
        const size_t before = testsupport::readWholeFile(log.getFileName().c_str()).size();
        util::Bin bytes(row.input.data(), static_cast<uint32_t>(row.input.size()));
        // Starts as true so that a throw, which skips the assignment, also fails the check for
        // false.
        bool converted = true;
        EXPECT_NO_THROW(converted = handler.convertMainframeLogFile(bytes)) << row.name;
        EXPECT_FALSE(converted) << row.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getLength()), row.input)
            << row.name;
        log.flush();
        EXPECT_NE(testsupport::readWholeFile(log.getFileName().c_str()).find(row.line, before), std::string::npos)
            << row.name;
    }
    log.closeFile();
}

}  // namespace
