// ctest-labels: threads
#include "util/Log.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Thread.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/Path.h"

namespace {

using util::Log;
using util::String;

// Drives a real log against files in a scratch directory, then reads the files back and compares
// them line by line. Most tests configure a log, give it a file, write messages, and pass the
// content through parseLines, which splits each line into the fields below and reports a malformed
// one. Tables of cases cover repeats, the folding of faults, line format and level thresholds;
// single tests cover rotation, naming, failing writes, threads and processes. The last group
// back-dates files and checks which of them setFile deletes. Thresholds, shared mode and a
// replaced clock are set before the file is opened, because opening can already age the directory
// and write buffered lines.
struct Line {
    std::string fraction;  // digits after "UTC.", empty without
    std::string ids;       // the process and thread part between the stamp and the level
    std::string level;
    std::string origin;
    std::string text;
};

// The line feed is dropped and one at the very end adds no empty entry, so the size equals the
// number of lines written; empty content gives an empty vector.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool digitsAt(const std::string& s, size_t at, size_t n) {
    // The length is checked first, so the loop cannot index past the end; a range reaching beyond
    // the text is simply not digits.
    if (s.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS UTC[.fraction]( [ids] | )level [origin] text"
bool parseLine(const std::string& s, Line* line) {
    // A '0' in the shape accepts any digit, every other character must match itself. The shape is
    // 23 characters long: 10 for the date, 8 for the time, 3 for UTC and two blanks.
    const char* shape = "0000-00-00 00:00:00 UTC";
    if (s.size() < 23) return false;
    for (size_t i = 0; i < 23; ++i) {
        if (shape[i] == '0' ? !digitsAt(s, i, 1) : s[i] != shape[i]) return false;
    }
    size_t at = 23;
    if (at < s.size() && s[at] == '.') {
        // Steps over the dot first, so that at and end both start on the first digit. For "UTC.123
        // info" they go from 24 to 27 and the fraction is "123".
        size_t end = ++at;
        while (digitsAt(s, end, 1)) ++end;
        line->fraction = s.substr(at, end - at);
        at = end;
    }
    if (at >= s.size() || s[at] != ' ') return false;
    // A bracket right after the blank can only open the ids, because a level name starts there
    // when no ids are written.
    if (at + 1 < s.size() && s[at + 1] == '[') {
        size_t close = s.find("] ", at);
        if (close == std::string::npos) return false;
        line->ids = s.substr(at + 2, close - at - 2);
        at = close + 2;
    } else {
        at += 1;
    }
    // The level is padded to 7 characters and followed by " [", so 9 characters must be present.
    // The size test has to come first, as compare throws when its start lies beyond the end.
    if (s.size() < at + 9 || s.compare(at + 7, 2, " [") != 0) return false;
    line->level = s.substr(at, 7);
    // The first "] " after the opening bracket ends the origin, so a later one stays in the text.
    // For an empty origin, written "[] ", the match is at the start position itself and the length
    // comes out as 0.
    size_t close = s.find("] ", at + 9);
    if (close == std::string::npos) return false;
    line->origin = s.substr(at + 9, close - at - 9);
    line->text = s.substr(close + 2);
    return true;
}

// Every line must have the log's format.
std::vector<Line> parseLines(const std::string& content) {
    std::vector<Line> result;
    for (const std::string& text : splitLines(content)) {
        Line line;
        if (!parseLine(text, &line)) {
            // The failure is recorded without leaving the function, so the remaining lines are
            // still parsed and the caller's count of lines will be short by the malformed ones.
            ADD_FAILURE() << "malformed line: " << text;
            continue;
        }
        result.push_back(line);
    }
    return result;
}

// The number between prefix and the next "s" in text; -1 when prefix is absent.
long long numberAfter(const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    // atoll stops at the first character that is not a digit, so the unit behind the number needs
    // no cutting off.
    return std::atoll(text.c_str() + at + prefix.size());
}

// Keeps the order of the lines, so a test can compare the whole file with one expected vector.
std::vector<std::string> textsOf(const std::vector<Line>& lines) {
    std::vector<std::string> texts;
    for (const Line& line : lines) texts.push_back(line.text);
    return texts;
}

// Any stat failure counts as absent, and a directory of that name counts as present.
bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Tests create their logs as locals, so a log is destroyed before the pool and the scratch
// directory it was built on.
class LogTest : public ::testing::Test {
protected:
    LogTest() : pool_(static_cast<apr_pool_t*>(nullptr), "LogTest") {}

    // A log that writes only to the file, with fileLevel as file threshold.
    std::unique_ptr<Log> makeLog(int32_t fileLevel = Log::INFO) {
        std::unique_ptr<Log> log(new Log(pool_));
        log->setConsoleLevel(Log::NONE);
        log->setFileLevel(fileLevel);
        return log;
    }

    // This is the configured name and not the one on disk: the log puts a number before the
    // extension, so agent.log is written as agent.0.log.
    std::string logPath(const char* name = "agent.log") { return scratch_.file(name); }

    // The arguments around the size are verbose, append the process id, and size given. The
    // assertion returns from this helper alone, so a test goes on after a failed setFile.
    void setFile(Log& log, const std::string& path, uint64_t size = 1000000) {
        ASSERT_EQ(0, log.setFile(false, path.c_str(), size, false, true));
    }

    // Reads the file the log currently names. After a rotation that is the newest file, and
    // earlier lines must be read by their own path.
    std::string contentOf(const Log& log) { return testsupport::readWholeFile(log.getFileName().c_str()); }

    testsupport::ScratchDirectory scratch_{"qvlog"};
    util::AprPool pool_;
};

// Serves both directions: as input it is one logText call, as expectation it is one line in the
// file.
struct Message {
    int32_t level;
    std::string text;
};

struct RepeatCase {
    const char* name;
    std::vector<Message> input;
    std::vector<Message> expected;
};

std::vector<Message> times(int count, Message message) { return std::vector<Message>(count, message); }

// Takes braced lists, so a run made by times and a single message can be joined in one table row.
std::vector<Message> concat(std::initializer_list<std::vector<Message>> parts) {
    std::vector<Message> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Message SAME{Log::INFO, "same"};
const Message OTHER{Log::INFO, "other"};
// Mirrors the wording of the log's own summary, with the singular for one: count 1 gives "repeated
// 1 time", count 2 gives "repeated 2 times".
Message summary(int32_t level, int count) {
    return {level, "... last message repeated " + std::to_string(count) + " time" +
                       (count == 1 ? "" : "s") + " ..."};
}

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

// LogTest already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LogRepeatTest : public LogTest, public ::testing::WithParamInterface<RepeatCase> {};

// The file is read while the log is still open and nothing has been flushed by closing it. A row
// whose repeats are swallowed therefore has to end the run itself, with a different text or a
// debug line.
TEST_P(LogRepeatTest, SwallowsAndSummarisesRuns) {
    auto log = makeLog(Log::FINEST);
    setFile(*log, logPath());
    for (const Message& message : GetParam().input) log->logText(message.level, message.text.c_str());
    std::vector<Line> lines = parseLines(contentOf(*log));
    ASSERT_EQ(GetParam().expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(GetParam().expected[i].text, lines[i].text) << "line " << i;
        EXPECT_EQ(Log::getLevelName(GetParam().expected[i].level), lines[i].level) << "line " << i;
    }
}

// The 250 equal lines add up as 1 written, 100 counted, 1 written, 100 counted, 1 written and 47
// counted, with the last count coming out when another text arrives. A full hundred is summarised
// at once and the line is then written anew. The level plays no part in recognising a repeat, and
// the summary takes the level of the line that began the run.
INSTANTIATE_TEST_SUITE_P(
    Table, LogRepeatTest,
    ::testing::Values(
        RepeatCase{"TwoHundredFiftyIdentical", concat({times(250, SAME), {OTHER}}),
                   {SAME, summary(Log::INFO, 100), SAME, summary(Log::INFO, 100), SAME,
                    summary(Log::INFO, 47), OTHER}},
        RepeatCase{"SingleRepeatWithoutPlural", {SAME, SAME, OTHER}, {SAME, summary(Log::INFO, 1), OTHER}},
        RepeatCase{"DebugNeverSwallowed", times(3, {Log::DEBUG, "dbg"}), times(3, {Log::DEBUG, "dbg"})},
        RepeatCase{"DebugEndsRun",
                   {SAME, SAME, {Log::DEBUG, "d"}, SAME},
                   {SAME, summary(Log::INFO, 1), {Log::DEBUG, "d"}, SAME}},
        RepeatCase{"SummaryKeepsLevelOfRun",
                   {{Log::CONFIG, "c"}, {Log::CONFIG, "c"}, {Log::CONFIG, "c"}, OTHER},
                   {{Log::CONFIG, "c"}, summary(Log::CONFIG, 2), OTHER}},
        RepeatCase{"RepeatAcrossLevelsIsStillRepeat",
                   {SAME, {Log::SEVERE, "same"}, OTHER},
                   {SAME, summary(Log::INFO, 1), OTHER}},
        RepeatCase{"TextsDifferingInBlanksAreNotRepeats",
                   {{Log::INFO, "a 1"}, {Log::INFO, "a1 "}, {Log::INFO, "id 01"}, {Log::INFO, "id 1 "}},
                   {{Log::INFO, "a 1"}, {Log::INFO, "a1 "}, {Log::INFO, "id 01"}, {Log::INFO, "id 1 "}}}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// --- the fault fold: a warning or severe line once a period, whichever thread writes it ------

std::atomic<int64_t> fakeNow{0};
// A plain function reading a global, so the time is shared by all cases of this table; each step
// sets it before it logs.
int64_t fakeClock() { return fakeNow.load(); }
// The log's clock counts microseconds. Widening before the multiplication matters, since an int
// would overflow from 2148 seconds on.
int64_t at(int seconds) { return static_cast<int64_t>(seconds) * 1000000; }

// One logText call at a given second of the fake clock; the steps of a case run in ascending time.
struct FoldStep {
    int seconds;
    int32_t level;
    const char* text;
};

struct FoldCase {
    const char* name;
    std::vector<FoldStep> steps;
    std::vector<Message> expected;  // after the file is closed
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class LogFaultFoldTest : public LogTest, public ::testing::WithParamInterface<FoldCase> {};

// Replays the steps under the fake clock and reads the file after closing it, so that counts still
// held back at the end are part of the expected lines.
TEST_P(LogFaultFoldTest, WritesAFaultOncePerPeriodWithTheCountOfItsRepeats) {
    auto log = makeLog(Log::FINEST);
    // Must precede the first line: the clock then starts at 0, which is why the expected texts
    // name 1970-01-01 00:00:00 as the start of a period.
    log->setClock(&fakeClock);
    log->setFlags(0);
    setFile(*log, logPath());
    for (const FoldStep& step : GetParam().steps) {
        fakeNow = at(step.seconds);
        log->logText(step.level, step.text);
    }
    // Closing writes the outstanding counts, so the content has to be read afterwards; the file
    // name stays available on a closed log.
    log->closeFile();
    std::vector<Line> lines = parseLines(contentOf(*log));
    ASSERT_EQ(GetParam().expected.size(), lines.size()) << contentOf(*log);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(GetParam().expected[i].text, lines[i].text) << "line " << i;
        EXPECT_EQ(Log::getLevelName(GetParam().expected[i].level), lines[i].level) << "line " << i;
    }
}

const Message FAULT_A{Log::WARNING, "channel lost: reset"};
const Message INFO_LINE{Log::INFO, "connected"};

// The period is 60 seconds: a count is still held at 59 and written at 61, and a fault exactly 60
// seconds after the first is written again. In the first row the folded warnings leave no line
// between the "connected" lines, so those form a run of their own and are summarised as 2 repeats.
// In the last row the severe "a" is written although the warning "a" is being folded, as the level
// belongs to a fault's identity.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFaultFoldTest,
    ::testing::Values(
        // Between repeats other lines come, so no run of the same line forms.
        FoldCase{"RepeatsBetweenOtherLinesFold",
                 {{0, Log::WARNING, "channel lost: reset"}, {10, Log::INFO, "connected"},
                  {20, Log::WARNING, "channel lost: reset"}, {30, Log::INFO, "connected"},
                  {40, Log::WARNING, "channel lost: reset"}, {50, Log::INFO, "connected"}},
                 {FAULT_A, INFO_LINE, summary(Log::INFO, 2),
                  {Log::WARNING,
                   "... \"channel lost: reset\" repeated 2 more times since 1970-01-01 00:00:00 UTC ..."}}},
        // After the period the fault is written again, with the count of the folded ones.
        FoldCase{"TheFaultAfterThePeriodCarriesTheCount",
                 {{0, Log::WARNING, "channel lost: reset"}, {30, Log::WARNING, "channel lost: reset"},
                  {60, Log::WARNING, "channel lost: reset"}, {130, Log::WARNING, "channel lost: reset"}},
                 {FAULT_A,
                  {Log::WARNING, "channel lost: reset (1 more time since 1970-01-01 00:00:00 UTC)"},
                  FAULT_A}},
        // A fault that stops recurring has its count written with the next line after the period.
        FoldCase{"ACountIsWrittenOnceItsPeriodIsOver",
                 {{0, Log::SEVERE, "refused"}, {5, Log::SEVERE, "refused"}, {59, Log::INFO, "connected"},
                  {61, Log::INFO, "working"}},
                 {{Log::SEVERE, "refused"}, INFO_LINE,
                  {Log::SEVERE, "... \"refused\" repeated 1 more time since 1970-01-01 00:00:00 UTC ..."},
                  {Log::INFO, "working"}}},
        // Distinct faults are followed each on its own; info lines are never held back.
        FoldCase{"DistinctFaultsAndInfoLines",
                 {{0, Log::WARNING, "a"}, {1, Log::WARNING, "b"}, {2, Log::WARNING, "a"}, {3, Log::INFO, "i"},
                  {4, Log::INFO, "j"}, {5, Log::WARNING, "b"}, {6, Log::SEVERE, "a"}},
                 {{Log::WARNING, "a"}, {Log::WARNING, "b"}, {Log::INFO, "i"}, {Log::INFO, "j"},
                  {Log::SEVERE, "a"},
                  {Log::WARNING, "... \"a\" repeated 1 more time since 1970-01-01 00:00:00 UTC ..."},
                  {Log::WARNING, "... \"b\" repeated 1 more time since 1970-01-01 00:00:01 UTC ..."}}}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

// Two threads take turns with the same fault, each between lines of its own: one line, and the
// count of the others when the log closes, so every occurrence is written or counted.
TEST_F(LogTest, AFaultTwoThreadsTakeTurnsWithIsWrittenOnce) {
    auto log = makeLog(Log::INFO);
    log->setFlags(0);
    setFile(*log, logPath());
    // Both threads together log the fault 2 * 200 = 400 times: one is written and 399 must be
    // counted. This test uses the real clock, so the numbers hold as long as the run stays within
    // one fold period.
    constexpr int ROUNDS = 200;
    std::atomic<int> turn{0};
    // The parity of turn decides who may write, and it advances after both lines are out. The
    // threads therefore alternate strictly, and the two different info lines never follow
    // themselves, so no run of equal lines forms.
    auto writer = [&](int self, const char* own) {
        for (int round = 0; round < ROUNDS; ++round) {
            while (turn.load() % 2 != self) std::this_thread::yield();
            log->logText(Log::WARNING, "Instrumentation channel disconnected: connection reset by the collector");
            log->logText(Log::INFO, own);
            turn.fetch_add(1);
        }
    };
    std::thread first(writer, 0, "reconnecting from the first thread");
    std::thread second(writer, 1, "reconnecting from the second thread");
    first.join();
    second.join();
    // Both threads have been joined by now, so the close sees the final count and writes it.
    log->closeFile();
    const std::string content = contentOf(*log);
    int faults = 0;
    for (const Line& line : parseLines(content)) {
        // Adds 1 for an exact match. The closing count quotes the same text inside a longer one
        // and is not matched here.
        faults += line.text == "Instrumentation channel disconnected: connection reset by the collector";
    }
    EXPECT_EQ(1, faults) << content;
    EXPECT_NE(std::string::npos, content.find("\"Instrumentation channel disconnected: connection reset by the "
                                              "collector\" repeated " + std::to_string(2 * ROUNDS - 1) +
                                              " more times since "))
        << content;
}

// A row gives the flags and origins to set and the fields expected in the parsed line. A message
// origin of 0 means that the log's default origin is used.
struct FormatCase {
    const char* name;
    int64_t flags;
    int32_t defaultOrigin;
    int32_t messageOrigin;
    size_t fractionDigits;
    const char* ids;  // {pid} and {tid} are replaced
    const char* origin;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LogFormatTest : public LogTest, public ::testing::WithParamInterface<FormatCase> {};

// Writes one line per case and compares it field by field. Flags and origin are changed after the
// file is set, which works because they are applied when a line is written.
TEST_P(LogFormatTest, LineHasStampIdsLevelOriginAndText) {
    auto log = makeLog();
    setFile(*log, logPath());
    log->setFlags(GetParam().flags);
    log->setOrigin(GetParam().defaultOrigin);
    log->logText(Log::INFO, "hello world", GetParam().messageOrigin);

    // Process and thread ids are not known when the table is built, so they are filled in here, in
    // the thread that wrote the line.
    std::string ids = GetParam().ids;
    char tid[16];
    // The thread id is expected as at least eight hexadecimal digits with leading zeros; the cast
    // gives %08x the argument type it requires.
    apr_snprintf(tid, sizeof(tid), "%08x", static_cast<unsigned>(platform::currentThreadId()));
    for (auto replacement : {std::make_pair(std::string("{pid}"), std::to_string(platform::currentProcessId())),
                             std::make_pair(std::string("{tid}"), std::string(tid))}) {
        size_t at = ids.find(replacement.first);
        if (at != std::string::npos) ids.replace(at, replacement.first.size(), replacement.second);
    }
    std::string content = contentOf(*log);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ('\n', content.back());
    std::vector<Line> lines = parseLines(content);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(GetParam().fractionDigits, lines[0].fraction.size());
    EXPECT_EQ(ids, lines[0].ids);
    EXPECT_EQ("info   ", lines[0].level);
    EXPECT_EQ(GetParam().origin, lines[0].origin);
    EXPECT_EQ("hello world", lines[0].text);
    // Leaving out the ids must not leave their blank behind, or two blanks would separate the
    // stamp from the level.
    if (ids.empty()) {
        EXPECT_EQ(std::string::npos, content.find("UTC  ")) << content;
    }
}

// When both fraction flags are set the six digits of the microseconds win over the three of the
// milliseconds. Origins are padded to six characters, hence the two blanks after "java", and the
// message's own origin replaces the default.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFormatTest,
    ::testing::Values(
        FormatCase{"DefaultFlagsNativeOrigin", Log::FLAG_TID, Log::ORIGIN_NATIVE, 0, 0, "{tid}", "native"},
        FormatCase{"NoFlagsNoOrigin", 0, 0, 0, 0, "", ""},
        FormatCase{"Milliseconds", Log::FLAG_MILLIS, 0, 0, 3, "", ""},
        FormatCase{"MicrosecondsWin", Log::FLAG_MILLIS | Log::FLAG_MICROS, 0, 0, 6, "", ""},
        FormatCase{"ProcessOnly", Log::FLAG_PID, 0, 0, 0, "{pid}", ""},
        FormatCase{"ProcessAndThread", Log::FLAG_PID | Log::FLAG_TID, Log::ORIGIN_NATIVE, 0, 0, "{pid}/{tid}",
                   "native"},
        FormatCase{"MessageOriginWins", 0, Log::ORIGIN_NATIVE, Log::ORIGIN_JAVA, 0, "", "java  "},
        FormatCase{"DotnetOrigin", 0, 0, Log::ORIGIN_DOTNET, 0, "", "dotnet"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The values need more than 32 bits: 5000000000 lies above 4294967295, and the unsigned one is the
// largest 64-bit number. Log::log and String::format are given the same format, so both must print
// the same text.
TEST_F(LogTest, SixtyFourBitValuesPrintWhole) {
    auto log = makeLog();
    setFile(*log, logPath());
    int64_t large = 5000000000LL;
    uint64_t largest = 18446744073709551615ULL;
    log->log(Log::INFO, "value %" APR_INT64_T_FMT " max %" APR_UINT64_T_FMT " neg %" APR_INT64_T_FMT " end",
             large, largest, -large);
    String formatted;
    formatted.format("value %" APR_INT64_T_FMT " max %" APR_UINT64_T_FMT " neg %" APR_INT64_T_FMT " end",
                     large, largest, -large);
    const char* expected = "value 5000000000 max 18446744073709551615 neg -5000000000 end";
    EXPECT_STREQ(expected, formatted.c_str());
    std::vector<Line> lines = parseLines(contentOf(*log));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(expected, lines[0].text);
}

// A message that does not fit is shortened to the buffer size less one, the last place being kept
// for the terminating null.
TEST_F(LogTest, LongMessageIsCutNotOverflowed) {
    auto log = makeLog();
    setFile(*log, logPath());
    std::string big(40000, 'x');
    log->log(Log::INFO, "%s", big.c_str());
    std::vector<Line> lines = parseLines(contentOf(*log));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(Log::MESSAGE_BUFFER_SIZE - 1, 'x'), lines[0].text);
}

// The column is the zero-based position at which the value starts. For a 10-character label and
// column 30 that is 10 + a blank + 18 dots + a blank. At least " . " always remains, so a label is
// cut to column - 3, here 27 characters; an empty one in column 6 gives a blank, four dots and a
// blank.
TEST_F(LogTest, AlignedLabelsAndValues) {
    struct Case {
        const char* name;
        const char* label;
        int32_t column;
        std::string expected;
    } cases[] = {
        {"TenCharacterLabel", "LabelOfTen", 30, "LabelOfTen " + std::string(18, '.') + " value 0"},
        {"LongestUncutLabel", "abcdefghijklmnopqrstuvwxyz0", 30, "abcdefghijklmnopqrstuvwxyz0 . value 1"},
        {"LabelCut", "abcdefghijklmnopqrstuvwxyz0123456789", 30, "abcdefghijklmnopqrstuvwxyz0 . value 2"},
        {"EmptyLabel", "", 6, " .... value 3"},
    };
    auto log = makeLog();
    setFile(*log, logPath());
    int row = 0;
    // The value is the row number, which ties a line to its case.
    for (const Case& c : cases) log->logAligned(Log::INFO, c.column, c.label, "value %d", row++);
    std::vector<Line> lines = parseLines(contentOf(*log));
    ASSERT_EQ(4u, lines.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cases[i].expected, lines[i].text) << cases[i].name;
        EXPECT_EQ(static_cast<size_t>(cases[i].column), lines[i].text.find("value")) << cases[i].name;
    }
}

// Console and file have separate thresholds, and a message passes a threshold it equals. Debug
// ranks above severe and so passes any threshold except none, which stops it as well.
TEST_F(LogTest, ThresholdsForConsoleAndFile) {
    struct Case {
        const char* name;
        int32_t consoleLevel;
        int32_t fileLevel;
        int32_t messageLevel;
        bool onConsole;
        bool inFile;
    } cases[] = {
        {"BelowFileThreshold", Log::NONE, Log::INFO, Log::FINE, false, false},
        {"AtFileThreshold", Log::NONE, Log::WARNING, Log::WARNING, false, true},
        {"DebugRanksAboveSevere", Log::NONE, Log::SEVERE, Log::DEBUG, false, true},
        {"NoneSilencesDebug", Log::NONE, Log::NONE, Log::DEBUG, false, false},
        {"ConsoleOnly", Log::INFO, Log::NONE, Log::INFO, true, false},
        {"ConsoleAndFileSeparate", Log::SEVERE, Log::FINEST, Log::WARNING, false, true},
        {"Both", Log::FINE, Log::FINE, Log::CONFIG, true, true},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, so the file name is free each time and no text of an
        // earlier case can be found in it.
        testsupport::ScratchDirectory dir("qvlogthr");
        Log log(pool_);
        log.setConsoleLevel(c.consoleLevel);
        log.setFileLevel(c.fileLevel);
        ASSERT_EQ(0, log.setFile(false, dir.file("t.log").c_str(), 100000, false, true));
        // isLoggable tells whether at least one of the two outputs would take the message.
        EXPECT_EQ(c.onConsole || c.inFile, log.isLoggable(c.messageLevel)) << c.name;
        ::testing::internal::CaptureStderr();
        log.logText(c.messageLevel, "threshold probe");
        std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.onConsole, console.find("threshold probe") != std::string::npos) << c.name;
        std::string file = testsupport::readWholeFile(log.getFileName().c_str());
        EXPECT_EQ(c.inFile, file.find("threshold probe") != std::string::npos) << c.name;
    }
    // The static form takes a null log and answers false, so callers need no check of their own.
    EXPECT_FALSE(Log::isLoggable(nullptr, Log::SEVERE));
    Log disabled(pool_);
    disabled.setEnabled(false);
    EXPECT_FALSE(disabled.isLoggable(Log::SEVERE));
}

TEST_F(LogTest, PreOpenBufferKeepsLastLinesFromALineStart) {
    auto log = makeLog();
    const int count = 400;  // about 20 KiB with the line prefix
    // 80-character lines: exactly 128 of them make the 10240 characters kept.
    for (int i = 0; i < count; ++i) log->log(Log::INFO, "buffered line %05d %s", i, "xxxxxxxxxxxxx");
    setFile(*log, logPath());
    log->logText(Log::INFO, "first after open");

    std::string content = contentOf(*log);
    std::vector<std::string> raw = splitLines(content);
    ASSERT_GE(raw.size(), 2u);
    // The prefix takes 46 characters and the text 33, which makes 80 with the line feed. A change
    // to the line format or the default flags breaks this sum and the exact fit into the limit.
    size_t lineLength = raw[0].size() + 1;  // all buffered lines have the same length
    ASSERT_EQ(80u, lineLength);
    size_t kept = 128;
    ASSERT_EQ(kept + 1, raw.size());
    // The last line was written after the file was opened, so it is taken off before the size is
    // compared with the limit.
    size_t bufferedBytes = content.size() - (raw.back().size() + 1);
    EXPECT_EQ(static_cast<size_t>(Log::PRE_OPEN_BUFFER_LIMIT), bufferedBytes);
    std::vector<Line> lines = parseLines(content);
    char first[64];
    apr_snprintf(first, sizeof(first), "buffered line %05d xxxxxxxxxxxxx", static_cast<int>(count - kept));
    EXPECT_EQ(first, lines.front().text);
    EXPECT_EQ("buffered line 00399 xxxxxxxxxxxxx", lines[lines.size() - 2].text);
    EXPECT_EQ("first after open", lines.back().text);
}

// A missing size, a zero size and one above the limit all end up as the limit. Once a file is set,
// a further setFile still returns 0 but changes neither the name nor the size.
TEST_F(LogTest, SetFileOnceAndSizeLimits) {
    struct Case {
        const char* name;
        uint64_t size;
        bool sizeGiven;
        uint64_t expected;
    } cases[] = {
        {"Given", 1000, true, 1000},
        {"AboveLimit", 2147483648ULL, true, Log::MAX_FILE_SIZE_LIMIT},
        {"NotGiven", 1000, false, Log::MAX_FILE_SIZE_LIMIT},
        {"ZeroWouldRotateEveryLine", 0, true, Log::MAX_FILE_SIZE_LIMIT},
    };
    for (const Case& c : cases) {
        auto log = makeLog();
        EXPECT_EQ(Log::DEFAULT_MAX_FILE_SIZE, log->getMaxFileSize());
        ASSERT_EQ(0, log->setFile(false, logPath(c.name).c_str(), c.size, false, c.sizeGiven)) << c.name;
        EXPECT_EQ(c.expected, log->getMaxFileSize()) << c.name;
        EXPECT_EQ(0, log->setFile(false, logPath("second.log").c_str(), 5, false, true)) << c.name;
        EXPECT_STREQ(logPath(c.name).c_str(), log->getConfiguredFileName().c_str()) << c.name;
        EXPECT_EQ(c.expected, log->getMaxFileSize()) << c.name;
    }
}

// The process id goes before the extension and the rotation number after it. A dot in a directory
// name is no extension: c.d/agent gets its suffix at the very end.
TEST_F(LogTest, FileNamesWithProcessId) {
    struct Case {
        const char* name;
        const char* configured;
        bool appendPid;
        std::string expected;
    } cases[] = {
        {"PidBeforeExtension", "a/agent.log", true, "a/agent_{pid}.0.log"},
        {"NoExtension", "b/agent", true, "b/agent_{pid}.0"},
        {"DotInDirectoryOnly", "c.d/agent", true, "c.d/agent_{pid}.0"},
        {"WithoutPid", "e/agent.log", false, "e/agent.0.log"},
    };
    std::string pid = std::to_string(platform::currentProcessId());
    // Taken by non-constant reference because the expected name is completed in place; both later
    // comparisons use the completed name.
    for (Case& c : cases) {
        size_t at = c.expected.find("{pid}");
        if (at != std::string::npos) c.expected.replace(at, 5, pid);
        auto log = makeLog();
        ASSERT_EQ(0, log->setFile(false, scratch_.file(c.configured).c_str(), 1000, c.appendPid, true));
        // Named as it will be written already before the first line.
        EXPECT_STREQ(scratch_.file(c.expected).c_str(), log->getFileName().c_str()) << c.name;
        log->logText(Log::INFO, "x");
        EXPECT_STREQ(scratch_.file(c.expected).c_str(), log->getFileName().c_str()) << c.name;
        EXPECT_TRUE(fileExists(scratch_.file(c.expected))) << c.name;
    }
}

// The number moves from 0 up to 4 and then starts again at 1, so agent.0.log with the beginning of
// the log is kept while the other four are reused.
TEST_F(LogTest, RotationCyclesThroughFourFilesAndTruncatesReuse) {
    auto log = makeLog();
    setFile(*log, logPath(), 1);  // every line fills the file
    const char* expected[] = {"agent.0.log", "agent.1.log", "agent.2.log", "agent.3.log",
                              "agent.4.log", "agent.1.log", "agent.2.log"};
    for (int i = 0; i < 7; ++i) {
        log->log(Log::INFO, "line %d", i);
        EXPECT_STREQ(logPath(expected[i]).c_str(), log->getFileName().c_str()) << "line " << i;
    }
    EXPECT_EQ(std::vector<std::string>{"line 0"}, textsOf(parseLines(testsupport::readWholeFile(logPath("agent.0.log")))));
    EXPECT_EQ(std::vector<std::string>{"line 5"}, textsOf(parseLines(testsupport::readWholeFile(logPath("agent.1.log")))));
    EXPECT_EQ(std::vector<std::string>{"line 4"}, textsOf(parseLines(testsupport::readWholeFile(logPath("agent.4.log")))));
}

// With agent.0.log and agent(1).0.log taken, the search ends at agent(2).0.log. Rotation then
// changes the last number alone, so a log's files stay together under (2), and the files found
// there are left as they were.
TEST_F(LogTest, TakenNamesGetNextNumberAndKeepItOnRotation) {
    ASSERT_TRUE(testsupport::writeWholeFile(logPath("agent.0.log"), "old zero\n"));
    ASSERT_TRUE(testsupport::writeWholeFile(logPath("agent(1).0.log"), "old one\n"));
    auto log = makeLog();
    setFile(*log, logPath(), 1);
    log->logText(Log::INFO, "a");
    EXPECT_STREQ(logPath("agent(2).0.log").c_str(), log->getFileName().c_str());
    log->logText(Log::INFO, "b");
    EXPECT_STREQ(logPath("agent(2).1.log").c_str(), log->getFileName().c_str());
    EXPECT_EQ("old zero\n", testsupport::readWholeFile(logPath("agent.0.log")));
    EXPECT_EQ("old one\n", testsupport::readWholeFile(logPath("agent(1).0.log")));
}

TEST_F(LogTest, SecondProcessWritesNumberedFileAndLeavesFirstIntact) {
    auto log = makeLog();
    // The limit of 200 leaves room for both parent lines, about 60 bytes each, so the parent does
    // not rotate and its file can be compared as a whole.
    setFile(*log, logPath(), 200);
    log->logText(Log::INFO, "parent line");
    ASSERT_STREQ(logPath("agent.0.log").c_str(), log->getFileName().c_str());

    apr_proc_t child;
    apr_status_t forked = apr_proc_fork(&child, pool_);
    // The child must not return into GoogleTest, so it uses no assertions and reports through its
    // exit code: 2 for a failed setFile, 3 for an unexpected file name.
    if (forked == APR_INCHILD) {
        int code = 0;
        {
            util::AprPool childPool(static_cast<apr_pool_t*>(nullptr), "child");
            Log second(childPool);
            second.setConsoleLevel(Log::NONE);
            // Each child line is longer than 50 bytes and so fills a file by itself; three lines
            // end in agent(1).2.log.
            if (second.setFile(false, logPath().c_str(), 50, false, true) != 0) code = 2;
            for (int i = 0; i < 3 && code == 0; ++i) {
                second.log(Log::INFO, "child line %d with some length to fill the file", i);
            }
            if (code == 0 && !second.getFileName().equals(logPath("agent(1).2.log").c_str())) code = 3;
        }
        // The inner block has already destroyed the log and its pool. _Exit then skips exit
        // handlers and static destructors, which belong to the parent's test run.
        std::_Exit(code);
    }
    ASSERT_EQ(APR_INPARENT, forked);
    int exitCode = -1;
    apr_exit_why_e why;
    ASSERT_EQ(APR_CHILD_DONE, apr_proc_wait(&child, &exitCode, &why, APR_WAIT));
    EXPECT_EQ(APR_PROC_EXIT, why);
    EXPECT_EQ(0, exitCode);

    log->logText(Log::INFO, "parent again");
    // The parent goes on in its own file after the child has finished, and finds nothing of the
    // child's in it.
    EXPECT_EQ((std::vector<std::string>{"parent line", "parent again"}), textsOf(parseLines(contentOf(*log))));
    EXPECT_EQ(std::vector<std::string>{"child line 0 with some length to fill the file"},
              textsOf(parseLines(testsupport::readWholeFile(logPath("agent(1).0.log")))));
    EXPECT_TRUE(fileExists(logPath("agent(1).1.log")));
}

// A name without a directory part writes into the working directory but must not age it. The old
// file has a name and an age of 20 days that would get it deleted in a configured log directory.
TEST_F(LogTest, BareFileNameWritesInWorkingDirectoryWithoutAgeingIt) {
    std::string old = scratch_.file("qv_old.log");
    ASSERT_TRUE(testsupport::writeWholeFile(old, "old\n"));
    ASSERT_EQ(APR_SUCCESS, apr_file_mtime_set(old.c_str(), apr_time_now() - 20 * 86400 * APR_USEC_PER_SEC, pool_));
    // The working directory belongs to the whole process, so it is remembered here and put back
    // below. The block in between uses no fatal assertion, so the way back is reached even when a
    // check fails.
    char* previous = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_filepath_get(&previous, 0, pool_));
    ASSERT_EQ(APR_SUCCESS, apr_filepath_set(scratch_.path().c_str(), pool_));
    {
        auto log = makeLog();
        EXPECT_EQ(0, log->setFile(false, "agent.log", 1000, false, true));
        log->logText(Log::INFO, "here");
        EXPECT_STREQ("agent.0.log", log->getFileName().c_str());
    }
    ASSERT_EQ(APR_SUCCESS, apr_filepath_set(previous, pool_));
    EXPECT_EQ(std::vector<std::string>{"here"}, textsOf(parseLines(testsupport::readWholeFile(scratch_.file("agent.0.log")))));
    EXPECT_TRUE(fileExists(old));
    EXPECT_FALSE(fileExists(scratch_.file("agent.log")));
}

// A closed log keeps accepting lines and holds them in memory. The first check finds "a" alone;
// after reopening, the held "b" comes before the new "c" in the same file.
TEST_F(LogTest, CloseFileBuffersUntilReopen) {
    auto log = makeLog();
    setFile(*log, logPath());
    log->logText(Log::INFO, "a");
    log->closeFile();
    EXPECT_FALSE(log->isOpen());
    log->logText(Log::INFO, "b");
    EXPECT_EQ(std::vector<std::string>{"a"}, textsOf(parseLines(contentOf(*log))));
    log->reopen();
    EXPECT_TRUE(log->isOpen());
    log->logText(Log::INFO, "c");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), textsOf(parseLines(contentOf(*log))));
}

// A text from a file or a peer can neither break the line nor spoil the file's encoding.
TEST_F(LogTest, ControlCharactersAndInvalidUtf8AreShownEscaped) {
    // Invalid UTF-8 is escaped byte by byte, which includes overlong forms, surrogates and a
    // sequence cut off at the end. Literals such as "\x9b" "31m" are split because a hexadecimal
    // escape would otherwise swallow the digits that follow. Line breaks at the very end are
    // dropped, those inside are escaped.
    struct Case {
        const char* name;
        const char* text;
        const char* shown;
    } cases[] = {
        {"LineBreaks", "first\nsecond\r\nthird", "first\\nsecond\\r\\nthird"},
        {"LineFeedsAtTheEndEndTheLine", "done\r\n\n", "done"},
        {"TabPasses", "a\tb", "a\tb"},
        {"TerminalEscape", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"Delete", "x\x7fy", "x\\x7fy"},
        {"ValidUtf8Passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"Latin1Byte", "caf\xe9!", "caf\\xe9!"},
        {"CutSequenceAtTheEnd", "euro \xe2\x82", "euro \\xe2\\x82"},
        {"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
        {"Surrogate", "\xed\xa0\x80z", "\\xed\\xa0\\x80z"},
        {"C1ControlInUtf8", "\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
        {"NoBreakSpacePasses", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
    };
    auto log = makeLog();
    // Opens the console as well, since both outputs have to show the same escaped text.
    log->setConsoleLevel(Log::INFO);
    setFile(*log, logPath());
    ::testing::internal::CaptureStderr();
    // Goes through log with "%s", as logText treats its text as prepared and would keep the line
    // feeds.
    for (const Case& c : cases) log->log(Log::INFO, "%s", c.text);
    std::vector<Line> console = parseLines(::testing::internal::GetCapturedStderr());
    std::vector<Line> lines = parseLines(contentOf(*log));
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    ASSERT_EQ(count, lines.size());
    ASSERT_EQ(count, console.size());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(cases[i].shown, lines[i].text) << cases[i].name;
        EXPECT_EQ(cases[i].shown, console[i].text) << cases[i].name;
    }
}

// A text the caller prepared keeps its line feeds (a table over several lines); every other
// control character is escaped all the same.
TEST_F(LogTest, PreparedTextKeepsItsLineFeeds) {
    auto log = makeLog();
    setFile(*log, logPath());
    log->logText(Log::INFO, "table\nrow 1\r\nrow \x1b" "2");
    const std::string content = contentOf(*log);
    EXPECT_NE(std::string::npos, content.find("] table\nrow 1\\r\nrow \\x1b2\n")) << content;
    // One message gives three physical lines here. parseLines is not used, because the second and
    // third carry no stamp and would be reported as malformed.
    EXPECT_EQ(3u, splitLines(content).size()) << content;
}

// The file is switched to /dev/full (writes fail with ENOSPC) and back, as a disk fills up
// and gets room again.
TEST_F(LogTest, LinesThatCannotBeWrittenAreReportedOnceAndCountedInTheNextGoodLine) {
    auto log = makeLog();
    setFile(*log, logPath());
    log->logText(Log::INFO, "before");
    const std::string file = log->getFileName().c_str();
    const std::string kept = file + ".kept";
    // Closed before the file is swapped, so that reopen opens the path again and follows the
    // symbolic link to /dev/full.
    log->closeFile();
    ASSERT_EQ(0, ::rename(file.c_str(), kept.c_str()));
    ASSERT_EQ(0, ::symlink("/dev/full", file.c_str()));
    log->reopen();
    ASSERT_TRUE(log->isOpen());

    ::testing::internal::CaptureStderr();
    // The texts differ, so none is swallowed as a repeat and all three count as lost, while stderr
    // gets a single report.
    for (int i = 0; i < 3; ++i) log->log(Log::INFO, "lost %d", i);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, splitLines(errors).size()) << errors;
    EXPECT_EQ(0u, errors.find("Cannot write log file '" + file + "': No space left on device")) << errors;

    // The same steps backwards: the link is removed and the kept file returns under its name, so
    // "before" is still in it when writing works again.
    log->closeFile();
    ASSERT_EQ(0, ::unlink(file.c_str()));
    ASSERT_EQ(0, ::rename(kept.c_str(), file.c_str()));
    log->reopen();
    ::testing::internal::CaptureStderr();
    log->logText(Log::INFO, "after");
    log->logText(Log::INFO, "later");
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    // The count of lost lines comes ahead of the first line that can be written, as a warning of
    // its own; the line after that carries nothing extra.
    std::vector<Line> lines = parseLines(contentOf(*log));
    EXPECT_EQ((std::vector<std::string>{"before", "... 3 lines lost: the log file could not be written ...", "after",
                                        "later"}),
              textsOf(lines));
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("warning", lines[1].level);
}

TEST_F(LogTest, UnwritableDirectoryFallsBackAndLaterFileWorks) {
    // A plain file where a directory is needed makes the creation fail for any user, whereas
    // missing permissions would not stop root.
    std::string blocker = scratch_.file("blocker");
    ASSERT_TRUE(testsupport::writeWholeFile(blocker, "not a directory"));
    auto log = makeLog();
    log->logText(Log::INFO, "before");
    ::testing::internal::CaptureStderr();
    apr_status_t status = log->setFile(false, (blocker + "/logs/agent.log").c_str(), 1000, false, true);
    log->logText(Log::INFO, "while broken");
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, errors.find("Cannot create directory " + blocker + "/logs: "));
    EXPECT_NE(std::string::npos, errors.find("Cannot open log file '" + blocker + "/logs/agent.0.log': "));
    // Of the two failures the later one, opening the file, is what getLastError keeps; position 0
    // means that the text starts with it.
    EXPECT_EQ(0, std::string(log->getLastError().c_str()).find("Cannot open log file"));
    EXPECT_FALSE(log->isOpen());

    // A failed setFile does not use up the single chance to set a file. The lines logged before
    // and during the failure were buffered and now come first.
    setFile(*log, logPath("good/agent.log"));
    log->logText(Log::INFO, "after");
    EXPECT_TRUE(log->isOpen());
    EXPECT_EQ((std::vector<std::string>{"before", "while broken", "after"}), textsOf(parseLines(contentOf(*log))));
}

TEST_F(LogTest, CreatesDirectoryAndFileWithFixedPermissions) {
    mode_t previous = umask(077);  // without exact permissions the entries would be 0700/0600
    auto log = makeLog();
    setFile(*log, logPath("x/y/agent.log"));
    log->logText(Log::INFO, "line");
    // Put back before the first assertion that could leave the test, since the mask applies to the
    // whole process.
    umask(previous);
    apr_fileperms_t bits = 0;
    ASSERT_TRUE(util::Path::getPermissions(scratch_.file("x").c_str(), &bits));
    // APR writes permissions as hexadecimal digits that read like the octal ones, so 0x0755 means
    // mode 0755.
    EXPECT_EQ(0x0755, bits);
    ASSERT_TRUE(util::Path::getPermissions(scratch_.file("x/y").c_str(), &bits));
    EXPECT_EQ(0x0755, bits);
    ASSERT_TRUE(util::Path::getPermissions(log->getFileName(), &bits));
    EXPECT_EQ(0x0644, bits);
}

TEST_F(LogTest, ConcurrentWritersLoseNothingAndNeverInterleave) {
    auto log = makeLog();
    // Large enough to rule out a rotation, as contentOf reads one file and the lines must all be
    // in it.
    setFile(*log, logPath(), 100000000);
    const int threads = 4;
    const int perThread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The number is captured by value because the loop changes it while earlier threads are
        // already running.
        workers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i) log->log(Log::INFO, "worker %d message %d", t, i);
        });
    }
    for (std::thread& worker : workers) worker.join();
    // A multiset keeps duplicates. The total size together with a count of one per expected text
    // rules out lost, doubled and foreign lines; interleaved ones would already fail in
    // parseLines.
    std::multiset<std::string> seen;
    for (const Line& line : parseLines(contentOf(*log))) seen.insert(line.text);
    EXPECT_EQ(static_cast<size_t>(threads * perThread), seen.size());
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            EXPECT_EQ(1u, seen.count("worker " + std::to_string(t) + " message " + std::to_string(i)));
        }
    }
}

// Processes that share one log in append mode: started together through a gate, each writes its
// lines while the file rotates under them. Every line arrives whole and once, in the live file or
// one of its four rotations, none named after a process, and a rotated file was full when it was
// renamed (one rotation per full file, not one per process that saw it full).
TEST_F(LogTest, SharedAppendModeKeepsEveryLineOfEveryProcessWholeAndOnce) {
    const int processes = 6;
    const int perProcess = 200;
    // A line takes 83 bytes, so 6 * 200 lines make 99600 bytes. That fills three files of 30000
    // and begins a fourth, so no rotation overwrites lines that are checked later.
    const uint64_t maxSize = 30000;  // about four rotations for all lines, within the five files
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            // The read below ends when no process holds the write end any more. Each child has to
            // close its inherited copy, or the gate would never open.
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            int code = 0;
            {
                util::AprPool childPool(static_cast<apr_pool_t*>(nullptr), "child");
                Log shared(childPool);
                shared.setConsoleLevel(Log::NONE);
                shared.setSharedAppend(true);
                if (shared.setFile(false, logPath().c_str(), maxSize, false, true) != 0) code = 2;
                for (int i = 0; i < perProcess && code == 0; ++i) {
                    shared.log(Log::INFO, "process %d line %03d of the shared log", p, i);
                }
            }
            // Leaves without running the exit handlers inherited from the test process; the log
            // and its pool are already gone with the block above.
            std::_Exit(code);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(gate[0]);
    // Closing the last write end releases all children at once, and this comes after the last
    // fork.
    close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
        names.insert(entry.path().filename().string());
    }
    const std::set<std::string> rotations = {"agent.0.log", "agent.1.log", "agent.2.log", "agent.3.log",
                                             "agent.4.log"};
    // A numbered or process-specific name would show up here as one that is not in the set.
    for (const std::string& name : names) EXPECT_EQ(1u, rotations.count(name)) << name;
    EXPECT_GE(names.size(), 3u);
    std::multiset<std::string> seen;
    for (const std::string& name : names) {
        const std::string content = testsupport::readWholeFile(logPath(name.c_str()));
        // agent.0.log is the live file and may be partly filled; a rotated one below the limit
        // would mean that a second process had rotated too early.
        if (name != "agent.0.log") {
            EXPECT_GE(content.size(), maxSize) << name;
        }
        for (const std::string& text : splitLines(content)) {
            Line line;
            ASSERT_TRUE(parseLine(text, &line)) << name << ": " << text;
            seen.insert(line.text);
        }
    }
    // Total and single counts belong together: the total excludes extra lines, the counts exclude
    // one line lost and another written twice.
    EXPECT_EQ(static_cast<size_t>(processes * perProcess), seen.size());
    for (int p = 0; p < processes; ++p) {
        for (int i = 0; i < perProcess; ++i) {
            char text[64];
            snprintf(text, sizeof text, "process %d line %03d of the shared log", p, i);
            EXPECT_EQ(1u, seen.count(text)) << text;
        }
    }
}

// A process that starts on a shared log another one left appends to it rather than taking a
// numbered name, and the mode names no file after the process.
TEST_F(LogTest, SharedAppendModeAppendsToTheFileOthersWrote) {
    // In the ordinary mode this existing file would push the log on to agent(1).0.log. Its line
    // has the log's format, so the whole file can be parsed below.
    ASSERT_TRUE(testsupport::writeWholeFile(logPath("agent.0.log"), "2026-01-01 00:00:00 UTC [00000001] info    [] earlier\n"));
    auto log = makeLog();
    // Must come before setFile, which chooses the file name.
    log->setSharedAppend(true);
    setFile(*log, logPath());
    log->logText(Log::INFO, "later");
    EXPECT_STREQ(logPath("agent.0.log").c_str(), log->getFileName().c_str());
    EXPECT_EQ((std::vector<std::string>{"earlier", "later"}), textsOf(parseLines(contentOf(*log))));
    EXPECT_FALSE(fileExists(logPath("agent(1).0.log")));
}

// Case, surrounding blanks and any number of leading LOG_ are ignored, and the first word decides:
// "warning and more" is a level, "offline" and "infox" are not. Unknown, empty and null texts give
// info, so isLevelName is needed to tell them from a real "info".
TEST(LogLevelTest, ParseAndNameLevels) {
    struct Case {
        const char* text;
        int32_t level;
        bool isName;
    } cases[] = {
        {"LOG_WARNING", Log::WARNING, true}, {" Fine ", Log::FINE, true},
        {"off", Log::NONE, true},            {"OFF", Log::NONE, true},
        {"none", Log::NONE, true},           {"verbose", Log::INFO, false},
        {"SEVERE", Log::SEVERE, true},       {"LOG_LOG_debug", Log::DEBUG, true},
        {"finest", Log::FINEST, true},       {"finer", Log::FINER, true},
        {"config", Log::CONFIG, true},       {"info", Log::INFO, true},
        {"offline", Log::INFO, false},       {"infox", Log::INFO, false},
        {"warning and more", Log::WARNING, true}, {"", Log::INFO, false},
        {nullptr, Log::INFO, false},
    };
    for (const Case& c : cases) {
        // A null text needs a label of its own, because the failure message streams it.
        const char* label = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(c.level, Log::parseLevel(c.text)) << label;
        EXPECT_EQ(c.isName, Log::isLevelName(c.text)) << label;
    }
    // Names are padded to seven characters, which keeps the columns of the log aligned. A number
    // outside 0 to 8 gives an empty text and not null.
    EXPECT_STREQ("warning", Log::getLevelName(Log::WARNING));
    EXPECT_STREQ("none   ", Log::getLevelName(Log::NONE));
    EXPECT_STREQ("", Log::getLevelName(9));
    EXPECT_STREQ("", Log::getLevelName(-1));
    EXPECT_TRUE(Log::isValidLevel(8));
    EXPECT_FALSE(Log::isValidLevel(9));
}

// Directory ageing at setFile, with files back-dated through their modification time.
class LogAgeingTest : public LogTest {
protected:
    static constexpr int64_t DAY = 86400;

    // The modification time is set last, after the file has been resized and closed, since those
    // steps would renew it. The size can be large because the content is a hole that takes hardly
    // any disk space.
    void createFile(const std::string& name, int64_t ageSeconds, apr_off_t size = 10) {
        std::string path = scratch_.file(name);
        apr_file_t* file = nullptr;
        ASSERT_EQ(APR_SUCCESS, apr_file_open(&file, path.c_str(),
                                             APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE,
                                             APR_FPROT_OS_DEFAULT, pool_));
        ASSERT_EQ(APR_SUCCESS, apr_file_trunc(file, size));  // sparse beyond the first bytes
        apr_file_close(file);
        ASSERT_EQ(APR_SUCCESS,
                  apr_file_mtime_set(path.c_str(), apr_time_now() - ageSeconds * APR_USEC_PER_SEC, pool_));
    }

    // Lists directories as well as files, without the two dot entries, so a test can compare the
    // whole set of names.
    std::set<std::string> remaining() {
        std::set<std::string> names;
        apr_dir_t* dir = nullptr;
        EXPECT_EQ(APR_SUCCESS, apr_dir_open(&dir, scratch_.path().c_str(), pool_));
        apr_finfo_t info;
        while (apr_dir_read(&info, APR_FINFO_NAME, dir) == APR_SUCCESS) {
            std::string name = info.name;
            if (name != "." && name != "..") names.insert(name);
        }
        apr_dir_close(dir);
        return names;
    }

    // Ages the scratch directory through a log named agent.log; the log keeps its lines in the
    // pre-open buffer (file threshold none) so it adds no file of its own.
    void age(bool verbose = false, std::string* messages = nullptr) {
        // The deletions happen inside setFile, so the thresholds and the capture of stderr have to
        // be in place before it. A verbose call needs a non-null messages, which receives what the
        // log reported.
        Log log(pool_);
        log.setConsoleLevel(Log::NONE);
        log.setFileLevel(Log::NONE);
        if (verbose) {
            log.setConsoleLevel(Log::DEBUG);
            ::testing::internal::CaptureStderr();
        }
        EXPECT_EQ(0, log.setFile(verbose, logPath().c_str(), 1000, false, true));
        if (verbose) *messages = ::testing::internal::GetCapturedStderr();
    }
};

// The age limit is 14 days: one minute more is deleted, 13 days are kept. Besides the age, a name
// must begin with agent or qv_ and end in .log, so agent.cfg and qv_x.txt stay. A directory stays
// even when its name and age fit.
TEST_F(LogAgeingTest, DeletesOldAgentLogsAndKeepsEverythingElse) {
    struct Entry {
        const char* name;
        int64_t age;
        bool kept;
    } entries[] = {
        {"agent_11.0.log", 15 * DAY, false},        {"agent_12.3.log", 13 * DAY, true},
        {"agent.log", 30 * DAY, false},             {"qv_java_1.0.log", 20 * DAY, false},
        {"agent_exact.log", 14 * DAY + 60, false},  {"notes.txt", 30 * DAY, true},
        {"agent.cfg", 30 * DAY, true},              {"qv_x.txt", 30 * DAY, true},
        {"other.log", 30 * DAY, true},              {"qv_young.log", 1 * DAY, true},
    };
    for (const Entry& e : entries) createFile(e.name, e.age);
    ASSERT_EQ(APR_SUCCESS, apr_dir_make(scratch_.file("qv_dir.log").c_str(), APR_FPROT_OS_DEFAULT, pool_));
    ASSERT_EQ(APR_SUCCESS, apr_file_mtime_set(scratch_.file("qv_dir.log").c_str(),
                                              apr_time_now() - 30 * DAY * APR_USEC_PER_SEC, pool_));
    std::string messages;
    age(true, &messages);

    std::set<std::string> left = remaining();
    for (const Entry& e : entries) EXPECT_EQ(e.kept, left.count(e.name) == 1) << e.name;
    EXPECT_EQ(1u, left.count("qv_dir.log"));
    EXPECT_NE(std::string::npos,
              messages.find("NOT deleting " + scratch_.file("notes.txt") + " as it doesn't look like an agent log"));
    // The "] " in front pins the match to the start of the message text; otherwise the same words
    // inside a "NOT deleting" message would match too.
    long long oldAge = numberAfter(messages, "] deleting " + scratch_.file("agent_11.0.log") + " due to age ");
    // Two seconds of tolerance, as time passes between back-dating the file and ageing the
    // directory.
    EXPECT_TRUE(oldAge >= 15 * DAY && oldAge <= 15 * DAY + 2) << messages;
    long long youngAge = numberAfter(messages, "NOT deleting " + scratch_.file("agent_12.3.log") + " due to age ");
    EXPECT_TRUE(youngAge >= 13 * DAY && youngAge <= 13 * DAY + 2) << messages;
    // The two agent logs left are agent_12.3.log and qv_young.log with 10 bytes each; the foreign
    // files are not counted.
    EXPECT_NE(std::string::npos, messages.find("2 agent logs remaining with a total size of 20b"));
}

// All 60 files are too old, but a run stops after 50 deletions, so 10 remain for the second run.
TEST_F(LogAgeingTest, AtMostFiftyDeletionsPerRun) {
    for (int i = 0; i < 60; ++i) createFile("agent_" + std::to_string(i) + ".0.log", 20 * DAY);
    age();
    EXPECT_EQ(10u, remaining().size());
    age();
    EXPECT_EQ(0u, remaining().size());
}

TEST_F(LogAgeingTest, CountLimitDeletesOldestFirst) {
    // File 0 is the oldest and each further one is a minute younger. All are between two and three
    // days old, far from the age limit, so the limit of 1000 files is what removes the first 5.
    for (int i = 0; i < 1005; ++i) createFile("qv_n" + std::to_string(i) + ".log", 3 * DAY - i * 60);
    age();
    std::set<std::string> left = remaining();
    EXPECT_EQ(1000u, left.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, left.count("qv_n" + std::to_string(i) + ".log")) << i;
    EXPECT_EQ(1u, left.count("qv_n5.log"));
}

// Three logs of 600 MiB make 1800. Without the oldest there are still 1200, above the 1024 MiB
// allowed, so the second goes too and 600 remain.
TEST_F(LogAgeingTest, SizeLimitDeletesOldestUntilBelowOneGibibyte) {
    const apr_off_t big = 600LL * 1024 * 1024;
    createFile("agent_a.0.log", 3 * DAY, big);
    createFile("agent_b.0.log", 2 * DAY, big);
    createFile("agent_c.0.log", 1 * DAY, big);
    createFile("notes.bin", 5 * DAY, big);  // foreign: neither counted nor deleted
    age();
    EXPECT_EQ((std::set<std::string>{"agent_c.0.log", "notes.bin"}), remaining());
}

// The directory part of the path names an existing plain file, so it can neither be used nor
// created; setFile returns an error and the reason reaches the console.
TEST_F(LogAgeingTest, DirectoryNamingAFileIsRefused) {
    Log log(pool_);
    log.setConsoleLevel(Log::WARNING);
    log.setFileLevel(Log::NONE);
    std::string blocker = scratch_.file("plain");
    ASSERT_TRUE(testsupport::writeWholeFile(blocker, "x"));
    ::testing::internal::CaptureStderr();
    EXPECT_NE(0, log.setFile(false, (blocker + "/agent.log").c_str(), 1000, false, true));
    std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, messages.find("Cannot create directory " + blocker + ": "));
}

}  // namespace
