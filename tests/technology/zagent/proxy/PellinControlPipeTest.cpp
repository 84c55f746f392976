// ctest-labels: threads
// The data collector's control pipe over a real FIFO: each action reaches the sender, a bad
// action or pair is logged and skipped, read time-outs keep the pipe open, a stop ends a read in
// progress, and start refuses what it cannot open.
#include "technology/zagent/proxy/PellinControlPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/proxy/PellinControlPipeError.h"
#include "technology/zagent/proxy/PellinControlSenderInterface.h"
#include "util/Apr.h"

namespace {

using zagent::proxy::PellinControlPipe;
using testsupport::eventually;

// APR is up from construction to destruction. Each test declares this first, so it is destroyed
// last, after the log, the sender and the pipe.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

// Turns each callback into a short text, so that one list comparison checks which calls came,
// their arguments and their order. The list is locked because a test polls it while the pipe's
// runner may still be adding to it.
class RecordingSender : public zagent::proxy::PellinControlSenderInterface {
public:
    explicit RecordingSender(util::Log* log) : log_(log) {}
    void onRunnerStarted() override { record("started"); }
    void terminate() override { record("terminate"); }
    void logClients() override { record("stats"); }
    void toggleSleepMode() override { record("sleep"); }
    void setLogLevel(int32_t level) override { record("level " + std::to_string(level)); }
    // Goes to the captured log and not to the list, so calls() holds actions only and the tests
    // find the messages through log.contains().
    void log(int32_t level, const char* format, va_list arguments) override {
        util::Log::vlogAt(log_, level, format, arguments);
    }
    void applySetting(const std::string& key, const std::string& value) override { record(key + "=" + value); }
    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // recorded.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    util::Log* log_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// One package holding one control message: package header, wire size, event id 6, action, payload.
std::string controlMessage(uint8_t action, const std::string& payload = std::string()) {
    // The 5 bytes are the wire size (2), the event id (2) and the action (1). The package adds a
    // 16-byte header: its size in 4 bytes and 12 zero bytes. Without payload, wire is 5 and total
    // 21.
    const uint32_t wire = 5 + static_cast<uint32_t>(payload.size());
    const uint32_t total = wire + 16;
    std::string bytes;
    // Highest byte first: a total of 21 goes out as 00 00 00 15 in hex.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((total >> shift) & 0xFF);
    bytes += std::string(12, '\0');
    bytes += static_cast<char>((wire >> 8) & 0xFF);
    bytes += static_cast<char>(wire & 0xFF);
    // The length is given because the literal begins with a zero byte; without it the string would
    // end there and be empty.
    bytes += std::string("\x00\x06", 2);
    bytes += static_cast<char>(action);
    return bytes + payload;
}

// Both texts carry their own terminating zero byte: "debugpingnative" and "on" make 15 + 1 + 2 + 1
// = 19 bytes.
std::string pair(const std::string& key, const std::string& value) {
    return key + std::string(1, '\0') + value + std::string(1, '\0');
}

// A FIFO with a writer that never blocks and a read end for the pipe.
struct ControlFifo {
    // The order of the two opens matters: on Linux a read-write open of a FIFO returns at once,
    // while a read-only open waits for a writer. The held write end also keeps the reader from
    // seeing an end of file between messages.
    ControlFifo() {
        path = directory.path() + "/control";
        mkfifo(path.c_str(), 0600);
        writer = open(path.c_str(), O_RDWR);
        reader = open(path.c_str(), O_RDONLY);
    }
    // Closes the write end only; the read end is the descriptor the tests pass to pipe.start().
    ~ControlFifo() {
        if (writer >= 0) close(writer);
    }
    // The global qualifier is needed, since a plain write would find this member. A failed
    // assertion leaves only this function, and the test goes on.
    void write(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(writer, bytes.data(), bytes.size())); }

    // Declared first, so the directory exists before the FIFO is made in it and goes away after
    // the writer is closed.
    testsupport::ScratchDirectory directory{"qvcontrolpipe"};
    std::string path;
    int writer = -1;
    int reader = -1;
};

TEST(PellinControlPipeTest, EveryActionReachesTheSenderAndStopEndsTheRunner) {
    Runtime runtime;
    testsupport::LogCapture log;
    RecordingSender sender(log.get());
    ControlFifo fifo;
    PellinControlPipe pipe;
    pipe.start(&sender, fifo.reader, std::string(), log.get());
    fifo.write(controlMessage(2));
    fifo.write(controlMessage(3));
    fifo.write(controlMessage(4, std::string(1, '\x06')));
    fifo.write(controlMessage(5, pair("debugpingnative", "on")));
    // An empty key with an empty value is refused with a log line, and the runner must still
    // handle the two messages after it.
    fifo.write(controlMessage(5, std::string("\0\0\0\0", 4)));
    fifo.write(controlMessage(9));
    // Must be the last message: the terminate action ends the runner, which the wait below relies
    // on.
    fifo.write(controlMessage(1));
    ASSERT_TRUE(eventually([&] { return !pipe.isRunning(); }));
    // Seven messages give five action entries after the runner's own "started"; the bad pair and
    // action 9 leave no entry.
    EXPECT_EQ((std::vector<std::string>{"started", "stats", "sleep", "level 6", "debugpingnative=on", "terminate"}),
              sender.calls());
    EXPECT_TRUE(log.contains("invalid key/value pair"));
    EXPECT_TRUE(log.contains("Invalid control action[9] was received from the Osr."));
    pipe.stop();
    pipe.waitForTermination();
    EXPECT_TRUE(log.contains("Control pipe runner fully terminated."));
    // The runner had ended by itself: the stop sends nothing.
    EXPECT_FALSE(log.contains("Sending an internal stop command"));
}

TEST(PellinControlPipeTest, TimedOutReadsKeepThePipeAndAStopEndsTheWait) {
    Runtime runtime;
    testsupport::LogCapture log;
    RecordingSender sender(log.get());
    ControlFifo fifo;
    PellinControlPipe pipe;
    pipe.setReadTimeout(20000);
    pipe.start(&sender, fifo.reader, std::string(), log.get());
    // Three time-outs show that the runner loops, not just that it survives a single one.
    ASSERT_TRUE(eventually([&] { return log.countLines("readControlPipeRunner(): timed out. Looping back") >= 3; }));
    fifo.write(controlMessage(2));
    // The two entries are "started" and the "stats" of action 2, so the pipe still delivers after
    // the time-outs.
    ASSERT_TRUE(eventually([&] { return sender.calls().size() == 2; }));
    EXPECT_FALSE(log.contains("error reading Osr control channel"));
    pipe.stop();
    pipe.waitForTermination();
    // The stop travels as a control message without payload: 16 header bytes and 5 message bytes.
    EXPECT_TRUE(log.contains("Sending an internal stop command, len=21."));
    EXPECT_FALSE(pipe.isActive());
}

TEST(PellinControlPipeTest, StartRefusesWhatItCannotOpen) {
    Runtime runtime;
    testsupport::LogCapture log;
    RecordingSender sender(log.get());
    testsupport::ScratchDirectory directory("qvcontrolpipe");
    struct Case {
        const char* name;
        bool withSender;
        std::string pipeName;
        const char* error;
    } const cases[] = {
        {"no sender", false, "", "Could not create control pipe runner, due to NULL sender."},
        {"neither descriptor nor name", true, "", "Could not create control pipe runner. Invalid pipe fd or name specified"},
        {"a name that does not exist", true, directory.path() + "/missing", "Could not create control pipe runner connection."},
    };
    for (const Case& c : cases) {
        PellinControlPipe pipe;
        try {
            // Descriptor 0 counts as none, so the name decides: the second row has neither, and
            // the third gets as far as opening its path.
            pipe.start(c.withSender ? &sender : nullptr, 0, c.pipeName, log.get());
            ADD_FAILURE() << c.name;
        } catch (const zagent::proxy::PellinControlPipeError& error) {
            EXPECT_STREQ(c.error, error.what()) << c.name;
        }
    }
    // Not even "started" was recorded, so each refusal came before a runner reported to the
    // sender.
    EXPECT_TRUE(sender.calls().empty());
}

}  // namespace
