// PipeConnection over real FIFOs and pipes: opened by name and by descriptor, reads and writes
// with the send buffer's bytes first, the refusals with their statuses and texts, the read
// time-outs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/PipeConnection.h"
#include "util/ConnectionError.h"

namespace {

using util::PipeConnection;

// The failure a call throws: its status and text; status -1 when nothing was thrown.
template <typename Call>
std::pair<int32_t, std::string> failureOf(Call call) {
    try {
        call();
    } catch (const util::ConnectionError& error) {
        return {error.getCode(), error.what()};
    }
    return {-1, ""};
}

std::string readAvailable(int fd, size_t n) {
    std::string out(n, '\0');
    const ssize_t got = read(fd, &out[0], n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

TEST(PipeConnectionTest, ByNameReadsAndWritesAFifo) {
    testsupport::ScratchDirectory directory("zpipe");
    const std::string path = directory.file("data.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testsupport::LogCapture log;

    // The peer's end opened read-write never waits for the other side.
    const int peer = open(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    {
        PipeConnection reader(log.get(), path.c_str(), -1, 64, APR_FOPEN_READ);
        EXPECT_TRUE(reader.isConnected());
        EXPECT_TRUE(log.hasLineEndingWith("util::PipeConnection::opened pipe from fName=" + path + ", flags=1"));
        EXPECT_EQ(reader.createPipe(), APR_SUCCESS);
        EXPECT_EQ(log.countLines("util::PipeConnection::createPipe(): pipe was already created."), 1);

        ASSERT_EQ(write(peer, "hello world", 11), 11);
        char bytes[64] = {};
        reader.receiveExact(bytes, 5, false);
        EXPECT_EQ(std::string(bytes, 5), "hello");
        apr_size_t n = sizeof bytes;
        EXPECT_EQ(reader.receiveFrom(bytes, &n), APR_SUCCESS);
        EXPECT_EQ(std::string(bytes, n), " world");
        EXPECT_TRUE(log.contains("util::PipeConnection::recvfrom ... attempted length=64, bytes_read=6"));

        reader.close();
        EXPECT_FALSE(reader.isConnected());
        const auto closed = failureOf([&] { reader.receiveExact(bytes, 1, true); });
        EXPECT_EQ(closed.first, 108);
        EXPECT_EQ(closed.second.rfind("receiveExact() ... not connected, 108, ", 0), 0u) << closed.second;
        n = 1;
        EXPECT_EQ(reader.receiveFrom(bytes, &n), 108);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(failureOf([&] { reader.sendExactOnce("x", &n); }).first, 128);
    }

    // A writer by name: the buffered bytes go out before those written at once.
    {
        PipeConnection writer(log.get(), path.c_str(), -1, 64, APR_FOPEN_WRITE);
        writer.writeInt(7);
        apr_size_t n = 3;
        EXPECT_EQ(writer.sendExactOnce("abc", &n), APR_SUCCESS);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(writer.getBufferedLength(), 0u);
        EXPECT_EQ(readAvailable(peer, 16), std::string("\x00\x00\x00\x07" "abc", 7));
    }
    close(peer);
}

TEST(PipeConnectionTest, OpeningFailuresThrowWithTheRuntimeStatus) {
    testsupport::ScratchDirectory directory("zpipe");
    testsupport::LogCapture log;
    const std::string missing = directory.file("missing.fifo");
    const auto byName = failureOf([&] { PipeConnection(log.get(), missing.c_str(), -1, 64, APR_FOPEN_READ); });
    EXPECT_EQ(byName.first, ENOENT);
    EXPECT_EQ(byName.second.rfind("createPipe()/apr_file_open(), 2, ", 0), 0u) << byName.second;
    EXPECT_TRUE(log.hasLineEndingWith("util::PipeConnection::createPipe() ... cannot open pipe, name=" + missing));

    // A descriptor that is not open fails at the information query.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    const auto byFd = failureOf([&] { PipeConnection(log.get(), fds[0], -1, 64, APR_FOPEN_READ); });
    EXPECT_EQ(byFd.first, EBADF);
    EXPECT_EQ(byFd.second.rfind("createPipeFromFd()/apr_file_info_get(), 9, ", 0), 0u) << byFd.second;
    EXPECT_TRUE(log.hasLineEndingWith("util::PipeConnection::apr_file_info_get() ... pipe does not exist. fd=" +
                                      std::to_string(fds[0]) + ", rv=9"));
}

// A writer of a FIFO that nobody reads (a relay started before its configuration's reader) is
// refused after its bounded wait instead of blocking in the open; with a reader it opens.
TEST(PipeConnectionTest, AWriterOfAFifoWithoutAReaderIsRefusedAfterItsWait) {
    testsupport::ScratchDirectory directory("zpipe");
    const std::string path = directory.file("config.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testsupport::LogCapture log;
    const auto refused = failureOf([&] { PipeConnection(log.get(), path.c_str(), -1, 64, APR_FOPEN_WRITE); });
    EXPECT_EQ(refused.first, ENXIO);
    EXPECT_TRUE(log.contains("The pipe " + path + " has no reader after 5 seconds; it is not opened."));

    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        PipeConnection writer(log.get(), path.c_str(), -1, 64, APR_FOPEN_WRITE);
        EXPECT_TRUE(writer.isConnected());
    }
    close(reader);
}

TEST(PipeConnectionTest, ByDescriptorWithTimeOutsAndEndOfFile) {
    testsupport::LogCapture log;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipeConnection reader(log.get(), fds[0], -1, 64, APR_FOPEN_READ);
    EXPECT_TRUE(log.hasLineEndingWith("util::PipeConnection::created pipe from fd=" + std::to_string(fds[0]) + ", flags=1"));
    EXPECT_EQ(reader.createPipeFromFd(fds[0]), APR_SUCCESS);
    EXPECT_EQ(log.countLines("util::PipeConnection::createPipeFromFd(): pipe was already created."), 1);
    EXPECT_EQ(reader.getTimeout(), -1);
    ASSERT_EQ(reader.setTimeout(20000), APR_SUCCESS);
    EXPECT_EQ(reader.getTimeout(), 20000);

    char bytes[8];
    // Kept open: "Read timed out", the connection stays.
    EXPECT_EQ(failureOf([&] { reader.receiveExact(bytes, 4, true); }), std::make_pair(70007, std::string("Read timed out")));
    EXPECT_TRUE(reader.isConnected());
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    reader.receiveExact(bytes, 4, true);
    EXPECT_EQ(std::string(bytes, 4), "abcd");

    // The writer gone after two bytes: the short read ends the connection.
    ASSERT_EQ(write(fds[1], "ef", 2), 2);
    close(fds[1]);
    const auto end = failureOf([&] { reader.receiveExact(bytes, 4, true); });
    EXPECT_EQ(end.first, APR_EOF);
    EXPECT_EQ(end.second.rfind("receiveExact(), 70014, ", 0), 0u) << end.second;
    EXPECT_FALSE(reader.isConnected());
    EXPECT_TRUE(log.contains("util::PipeConnection::receiveExact() ... apr_file_read_full failed, rv=70014"));
}

// A pipe whose full read answers a given status.
class FailingPipe : public PipeConnection {
public:
    FailingPipe(int fd, apr_status_t status) : PipeConnection(nullptr, fd, -1, 64, APR_FOPEN_READ), status_(status) {}

protected:
    apr_status_t readFull(char* /*buffer*/, apr_size_t /*n*/, apr_size_t* read) override {
        *read = 0;
        return status_;
    }

private:
    apr_status_t status_;
};

TEST(PipeConnectionTest, ReadFailuresByStatus) {
    struct Case {
        apr_status_t status;
        bool keepOpen;
        bool timedOut;  // "Read timed out", the connection kept
    };
    const std::vector<Case> cases = {
        {70007, true, true},   {720258, true, true}, {730060, true, true},
        {70007, false, false}, {720258, false, false}, {32, true, false},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        FailingPipe failing(fds[0], c.status);
        char byte;
        const auto failure = failureOf([&] { failing.receiveExact(&byte, 1, c.keepOpen); });
        EXPECT_EQ(failure.first, c.status);
        if (c.timedOut) {
            EXPECT_EQ(failure.second, "Read timed out") << c.status;
        } else {
            EXPECT_EQ(failure.second.rfind("receiveExact(), " + std::to_string(c.status) + ", ", 0), 0u) << failure.second;
        }
        EXPECT_EQ(failing.isConnected(), c.timedOut) << c.status;
        close(fds[1]);
    }
}

}  // namespace
