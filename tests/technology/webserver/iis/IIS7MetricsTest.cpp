// The IIS metrics: the byte signatures and operand kinds on crafted code, the search of the
// thread-pool library built by the tests (w3tp.so, its ThreadPoolTerminate decoded for real),
// the record's magic, the guard around unreadable memory, the counters per cycle and the start
// time from the parent process's creation time.
#include "technology/webserver/iis/IIS7Metrics.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ProcessSource.h"
#include "platform/SystemInfo.h"
#include "support/base/BuildPaths.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/iis/IisExceptions.h"

namespace {

using technology::iis::CodeSignature;
using technology::iis::IIS7Metrics;
using technology::iis::RevEngException;

// The bytes of a pattern as the code holds them: any byte (here 0x5A) for 0x99, 0 for 0xDD.
std::vector<uint8_t> codeFor(const CodeSignature& signature) {
    // The cast to uint8_t matters: where char is signed, 0x99 would read as a negative number and
    // equal neither wildcard. The loop ends at the first zero byte, so a pattern cannot hold a
    // literal zero and writes 0xDD for it.
    std::vector<uint8_t> code;
    for (const char* p = signature.pattern; *p != '\0'; ++p) {
        const auto byte = static_cast<uint8_t>(*p);
        code.push_back(byte == 0x99 ? 0x5A : byte == 0xDD ? 0 : byte);
    }
    return code;
}

// code with a 32-bit displacement appended; the address it resolves to.
uintptr_t appendDisplacement(std::vector<uint8_t>& code, int32_t displacement) {
    // The resize may move the buffer, so the address is computed from data() afterwards. The
    // displacement counts from the byte after its own four bytes: with 17 pattern bytes and -4096
    // the target is data() + 21 - 4096. The result holds only while the caller neither grows nor
    // copies the vector.
    code.resize(code.size() + 4);
    std::memcpy(code.data() + code.size() - 4, &displacement, 4);
    return reinterpret_cast<uintptr_t>(code.data()) + code.size() + static_cast<intptr_t>(displacement);
}

// Turns the exception into its text so that tests can compare whole messages. The marker returned
// on success equals no expected message, so a signature that resolves by mistake fails the
// comparison visibly.
std::string resolveError(const uint8_t* code, const CodeSignature& signature) {
    try {
        IIS7Metrics::resolveSignature(code, signature);
    } catch (const RevEngException& e) {
        return e.what();
    }
    return "<resolved>";
}

// The same conversion for the entry point that picks signatures by version number; with several
// candidates the text can span more than one line.
std::string versionError(const uint8_t* code, uint32_t version) {
    try {
        IIS7Metrics::resolveForVersion(code, version);
    } catch (const RevEngException& e) {
        return e.what();
    }
    return "<resolved>";
}

TEST(IIS7MetricsSignatureTest, PatternsMatchExactBytesWildcardsAndZeros) {
    using technology::iis::SIGNATURE_A;
    using technology::iis::SIGNATURE_B;
    using technology::iis::SIGNATURE_C;
    // strlen stops at a zero byte, so the full lengths show that no pattern is cut short by an
    // embedded zero or a badly written hex escape.
    EXPECT_EQ(17u, std::strlen(SIGNATURE_A.pattern));
    EXPECT_EQ(32u, std::strlen(SIGNATURE_B.pattern));
    EXPECT_EQ(56u, std::strlen(SIGNATURE_C.pattern));
    struct Case {
        const char* name;
        const CodeSignature* signature;
        size_t at;          // the code byte changed; npos: none
        uint8_t value;      // its new value
        const char* error;  // empty: resolves
    };
    constexpr size_t NONE = std::string::npos;
    // Offsets in the table are decimal while the messages print them in lower-case hex without
    // padding: byte 26 appears as @1a and byte 55 as @37. The changed bytes at 22 in B and 29 in C
    // sit on 0x99 wildcards, so these cases still have to resolve.
    const Case cases[] = {
        {"A as written", &SIGNATURE_A, NONE, 0, ""},
        {"B as written", &SIGNATURE_B, NONE, 0, ""},
        {"C as written", &SIGNATURE_C, NONE, 0, ""},
        {"0x99 matches any byte", &SIGNATURE_B, 22, 0xFF, ""},
        {"0x99 matches a zero", &SIGNATURE_C, 29, 0x00, ""},
        {"0xDD wants a zero", &SIGNATURE_B, 26, 0x01,
         "Unable to process code: ThreadPoolTerminate signature mismatch @1a, expected: 0 actual: 1"},
        {"an exact byte, lower-case hex", &SIGNATURE_A, 2, 0xAB,
         "Unable to process code: ThreadPoolTerminate signature mismatch @2, expected: ec actual: ab"},
        {"the last byte", &SIGNATURE_C, 55, 0x0E,
         "Unable to process code: ThreadPoolTerminate signature mismatch @37, expected: d actual: e"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> code = codeFor(*c.signature);
        // The byte is changed before the displacement is appended, so the index counts within the
        // pattern and the operand stays intact.
        if (c.at != NONE) code[c.at] = c.value;
        const uintptr_t target = appendDisplacement(code, -4096);
        if (*c.error == '\0') {
            EXPECT_EQ(target, IIS7Metrics::resolveSignature(code.data(), *c.signature)) << c.name;
        } else {
            EXPECT_EQ(c.error, resolveError(code.data(), *c.signature)) << c.name;
        }
    }
    // Without wildcards every byte counts as written; other wildcard kinds are refused.
    const CodeSignature exact = {0, "F", "\x99\xDD", 4, "v"};
    // The four zeros after the two pattern bytes are a displacement of 0, which resolves to the
    // end of the operand: 2 + 4 = 6 bytes past the start.
    const uint8_t literal[] = {0x99, 0xDD, 0, 0, 0, 0};
    EXPECT_EQ(reinterpret_cast<uintptr_t>(literal) + 6, IIS7Metrics::resolveSignature(literal, exact));
    // With wildcard type 0, 0xDD is an ordinary byte, so a zero in its place is a mismatch here,
    // though it would match under the type the real signatures use.
    const uint8_t zero[] = {0x99, 0x00, 0, 0, 0, 0};
    EXPECT_EQ("Unable to process code: F signature mismatch @1, expected: dd actual: 0", resolveError(zero, exact));
    // The first code byte equals the pattern's 0x99, so only the wildcard type 2 can be the reason
    // for the refusal.
    const CodeSignature odd = {2, "F", "\x99", 4, "v"};
    EXPECT_EQ("Unable to process code: Unknown wildcardType in signature", resolveError(literal, odd));
    // A null code address is reported as an error that carries the function name from the
    // signature, instead of being read.
    EXPECT_EQ("Unable to process code: ThreadPoolTerminate is NULL", resolveError(nullptr, SIGNATURE_B));
}

TEST(IIS7MetricsSignatureTest, TheOperandIsReadByItsKind) {
    struct Case {
        uint32_t refType;
        std::vector<uint8_t> operand;
        int64_t expected;  // from the operand's start (kinds 2 to 6) or absolute (0, 1)
        bool absolute;
        const char* error;
    };
    // Operands are little-endian. Kinds 0 and 1 hold an absolute address of 4 or 8 bytes, and zero
    // is an error. The relative kinds add a signed displacement to the end of the operand, so
    // expected includes the operand's length: F0 in kind 2 is -16, giving 1 - 16 = -15, and FC FF
    // FF FF in kind 4 is -4, which leads back to the operand's start. Kind 5 counts from five
    // bytes on, and kind 6 uses a value above 32 bits to show that all eight bytes are read.
    const Case cases[] = {
        {0, {0x78, 0x56, 0x34, 0x12}, 0x12345678, true, ""},
        {0, {0, 0, 0, 0}, 0, true, "Unable to process code: g_v resolves to NULL"},
        {1, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0x0123456789ABCDEF, true, ""},
        {1, {0, 0, 0, 0, 0, 0, 0, 0}, 0, true, "Unable to process code: g_v resolves to NULL"},
        {2, {0x10}, 1 + 0x10, false, ""},
        {2, {0xF0}, 1 - 0x10, false, ""},
        {3, {0x00, 0x80}, 2 - 0x8000, false, ""},
        {4, {0x00, 0x10, 0x00, 0x00}, 4 + 0x1000, false, ""},
        {4, {0xFC, 0xFF, 0xFF, 0xFF}, 0, false, ""},
        {5, {0x00, 0x10, 0x00, 0x00, 0x00}, 5 + 0x1000, false, ""},
        {6, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 8 + 0x100000000, false, ""},
        {7, {0, 0, 0, 0}, 0, false, "Unable to process code: Unknown refType in signature"},
    };
    for (const Case& c : cases) {
        const CodeSignature signature = {0, "F", "\x48\x8B", c.refType, "g_v"};
        std::vector<uint8_t> code = {0x48, 0x8B};
        code.insert(code.end(), c.operand.begin(), c.operand.end());
        // Taken after the insert, which may have moved the buffer; the 2 skips the pattern bytes
        // 48 8B, so cursor is where the operand begins.
        const uintptr_t cursor = reinterpret_cast<uintptr_t>(code.data()) + 2;
        if (*c.error != '\0') {
            EXPECT_EQ(c.error, resolveError(code.data(), signature)) << "refType " << c.refType;
            continue;
        }
        // A negative expected value becomes a large unsigned number, and the addition wraps round
        // to the address below the cursor, as intended.
        const uintptr_t expected =
            c.absolute ? static_cast<uintptr_t>(c.expected) : cursor + static_cast<uintptr_t>(c.expected);
        EXPECT_EQ(expected, IIS7Metrics::resolveSignature(code.data(), signature)) << "refType " << c.refType;
    }
}

TEST(IIS7MetricsSignatureTest, IIS10TriesBThenC) {
    // This code fits C alone. Version 0xA0000 gets past B's mismatch and resolves with C, while
    // 0x80005 stops at B, whose first difference is byte 27 (@1b).
    std::vector<uint8_t> c = codeFor(technology::iis::SIGNATURE_C);
    const uintptr_t target = appendDisplacement(c, 64);
    EXPECT_EQ(target, IIS7Metrics::resolveForVersion(c.data(), 0xA0000));
    EXPECT_EQ("Unable to process code: ThreadPoolTerminate signature mismatch @1b, expected: 74 actual: f",
              versionError(c.data(), 0x80005));

    std::vector<uint8_t> neither = codeFor(technology::iis::SIGNATURE_C);
    // Byte 38 (@26) is an exact byte of C, so now both candidates fail. The error then joins both
    // messages with a newline, in the order tried, so that neither cause is lost.
    neither[38] = 0x01;
    appendDisplacement(neither, 64);
    EXPECT_EQ(
        "Unable to process code: ThreadPoolTerminate signature mismatch @1b, expected: 74 actual: f\n"
        "Unable to process code: ThreadPoolTerminate signature mismatch @26, expected: c1 actual: 1",
        versionError(neither.data(), 0xA0000));
    // The code is the one that resolved above, so this error comes from the version number alone.
    EXPECT_EQ("Unable to process code: Unsupported IIS version", versionError(c.data(), 0x60000));
}

TEST(IIS7MetricsStartTimeTest, TheStartIsTheParentsCreationTime) {
    // The arguments are boot time in seconds, start in ticks since boot, and ticks per second.
    // 12345 ticks at 100 per second are 123.45 s, added to 1700000000. One tick at 3 per second is
    // 333333 microseconds, with the fraction cut off. The last case is 400 days at 250 ticks, or
    // 8640000000 ticks, which no longer fits in 32 bits.
    EXPECT_EQ(0, IIS7Metrics::creationTimeMicros(0, 0, 100));
    EXPECT_EQ(1700000123450000, IIS7Metrics::creationTimeMicros(1700000000, 12345, 100));
    EXPECT_EQ(10333333, IIS7Metrics::creationTimeMicros(10, 1, 3));
    EXPECT_EQ(1000000 + 86400000000LL * 400, IIS7Metrics::creationTimeMicros(1, 86400ULL * 400 * 250, 250));

    // A process tree of files: this process (its parent in the stat line), the parent, the boot.
    class Ticks100 : public platform::ProcessSource {
    public:
        using ProcessSource::ProcessSource;
        // Fixes the tick rate so that 12345 ticks mean 123.45 s on whatever machine runs the test.
        int64_t clockTicksPerSecond() const override { return 100; }
    };
    struct Case {
        const char* name;
        const char* parentInSelf;
        bool parentExists;
        bool bootTime;
        int64_t expected;
        const char* warning;
    };
    // Each failing case removes one link of the chain from own stat line to parent's stat line to
    // boot time. Each has its own warning, and the result is -1 rather than a time that could be
    // mistaken for a real one.
    const Case cases[] = {
        {"found", "4242", true, true, 1700000123450000, ""},
        {"no parent", "0", true, true, -1, "Unable to retrieve IIS start time, cannot establish parent PID"},
        {"parent gone", "4242", false, true, -1, "Unable to retrieve IIS start time, cannot find parent process"},
        {"no boot time", "4242", true, false, -1,
         "Unable to retrieve IIS start time, inconsistent SYSTEM_PROCESS_INFORMATION"},
    };
    for (const Case& c : cases) {
        // A new root for each case keeps a file written for one case from being found by the next.
        testsupport::ScratchDirectory root("qviisstart");
        // mkdir does not create missing parents, so the order of the list matters. The directory
        // proc/4242 exists even in the "parent gone" case; what is missing there is its stat file.
        for (const char* dir : {"proc", "proc/self", "proc/4242"}) mkdir(root.file(dir).c_str(), 0755);
        // These 17 values fill the stat line between the parent PID (field 4) and the start time
        // (field 22). Adding or dropping one would shift the start time to another field.
        const std::string fields = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 ";
        // This process's own start of 99999 ticks differs from the parent's 12345, so reading the
        // wrong process would give a different time and fail the first case.
        testsupport::writeWholeFile(root.file("proc/self/stat"),
                                    "4243 (w3wp) S " + std::string(c.parentInSelf) + fields + "99999 1000 100\n");
        if (c.parentExists) {
            testsupport::writeWholeFile(root.file("proc/4242/stat"), "4242 (was) S 1" + fields + "12345 1000 100\n");
        }
        // The boot time comes from the btime line; without it the parent's ticks have no base to
        // be added to.
        testsupport::writeWholeFile(root.file("proc/stat"),
                                    c.bootTime ? "cpu 1 2 3\nbtime 1700000000\n" : "cpu 1 2 3\n");
        testsupport::LogCapture capture;
        const Ticks100 processes(root.path() + "/");
        const platform::SystemInfo system(root.path() + "/");
        EXPECT_EQ(c.expected, IIS7Metrics::readStartTime(capture.get(), processes, system)) << c.name;
        if (*c.warning != '\0') {
            EXPECT_TRUE(capture.contains(c.warning)) << c.name << "\n" << capture.text();
        } else {
            EXPECT_TRUE(capture.contains("Parent PID (for IIS start time): 4242")) << capture.text();
        }
    }
}

// The thread-pool library of the tests loaded as the server has it, and a record of its pool in
// a page of its own (so that a test can take the page away).
class IIS7MetricsTest : public ::testing::Test {
protected:
    // The library has to be loaded and its slot filled before a test creates a metrics object,
    // because the constructor already looks for the thread pool.
    void SetUp() override {
        library_ = dlopen(QV_THREAD_POOL_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library_) << dlerror();
        // The exported function returns the address of the library's own pool pointer, so the
        // tests can change that pointer and compare the address with what the decoded code yields.
        auto slot = reinterpret_cast<void** (*)()>(dlsym(library_, "w3tpThreadPoolSlot"));
        ASSERT_NE(nullptr, slot);
        slot_ = slot();
        // A mapping of its own is needed because mprotect works on whole pages; on the heap it
        // would also block unrelated data. mmap reports failure with MAP_FAILED, not null, hence
        // the check below.
        page_ = static_cast<uint8_t*>(mmap(nullptr, static_cast<size_t>(getpagesize()), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(MAP_FAILED, static_cast<void*>(page_));
        setRecord(IIS7Metrics::THREAD_POOL_MAGIC, 12, 5, 40);
        *slot_ = page_;
    }
    // Runs even when an assertion stopped SetUp halfway, so each step checks for null. The slot is
    // cleared first, while the library that holds it is still loaded and before the page it points
    // to is unmapped.
    void TearDown() override {
        if (slot_ != nullptr) *slot_ = nullptr;
        if (page_ != nullptr) munmap(page_, static_cast<size_t>(getpagesize()));
        if (library_ != nullptr) dlclose(library_);
    }

    // Writes straight into the page that the slot points to, so a running metrics object sees the
    // change at its next cycle. The page must be writable: calling this while it is PROT_NONE
    // would crash the test.
    void setRecord(uint32_t magic, int32_t total, int32_t active, int32_t maximum) {
        std::memcpy(page_, &magic, 4);
        std::memcpy(page_ + IIS7Metrics::TOTAL_THREADS_OFFSET, &total, 4);
        std::memcpy(page_ + IIS7Metrics::ACTIVE_THREADS_OFFSET, &active, 4);
        std::memcpy(page_ + IIS7Metrics::MAX_THREADS_OFFSET, &maximum, 4);
    }

    // The fields of every metrics record sent so far.
    std::vector<std::vector<uint64_t>> records() const {
        std::vector<std::vector<uint64_t>> found;
        for (const std::string& record : pool_.sink.records) {
            // Other records in the sink are skipped. The 21 below is the length of this marker
            // with its trailing space, so parsing starts at the first number and ends where no
            // further number can be read.
            const size_t at = record.find("sendWebserverMetrics ");
            if (at == std::string::npos) continue;
            std::istringstream in(record.substr(at + 21));
            std::vector<uint64_t> fields;
            uint64_t value = 0;
            while (in >> value) fields.push_back(value);
            found.push_back(fields);
        }
        return found;
    }

    void* library_ = nullptr;
    void** slot_ = nullptr;
    uint8_t* page_ = nullptr;
    testsupport::LogCapture capture_;
    testsupport::MemoryReportPool pool_;
};

TEST_F(IIS7MetricsTest, TheLibrarysCodeLeadsToItsThreadPool) {
    // The reference is the address of the library's pointer (slot_), not the record it points to
    // (page_).
    for (uint32_t version : {0x80000u, 0x80005u, 0xA0000u}) {
        IIS7Metrics metrics(capture_.get(), &pool_, nullptr, version);
        EXPECT_EQ(slot_, metrics.getThreadPoolReference()) << std::hex << version;
        EXPECT_TRUE(metrics.isKnownVersion());
    }
    // IIS 7's signature does not fit this library's code: the reference stays unknown.
    IIS7Metrics old(capture_.get(), &pool_, nullptr, 0x7);
    EXPECT_EQ(nullptr, old.getThreadPoolReference());
    EXPECT_TRUE(
        capture_.contains("Unable to initialize from ThreadPoolInitialize: Unable to process code: "
                          "ThreadPoolTerminate signature mismatch @1, expected: 83 actual: 89"))
        << capture_.text();

    *slot_ = nullptr;
    // The reference is looked up at construction, so each changed state needs a new object. A null
    // pool pointer and a wrong magic both end without a reference, but with different log
    // messages.
    IIS7Metrics empty(capture_.get(), &pool_, nullptr, 0x80005);
    EXPECT_EQ(nullptr, empty.getThreadPoolReference());
    EXPECT_TRUE(capture_.contains("IIS web server metrics: thread metrics will be unavailable, g_pThreadPool==NULL"));
    *slot_ = page_;
    setRecord(0x41445055, 12, 5, 40);
    IIS7Metrics wrong(capture_.get(), &pool_, nullptr, 0x80005);
    EXPECT_EQ(nullptr, wrong.getThreadPoolReference());
    EXPECT_TRUE(capture_.contains(
        "IIS web server metrics: thread metrics will be unavailable, THREAD_POOL_DATA magic number mismatch"));
}

TEST_F(IIS7MetricsTest, EachCycleReportsItsRequestsBytesThreadsAndUptime) {
    IIS7Metrics metrics(capture_.get(), &pool_, nullptr, 0x80005);
    // Here the start time comes from the real parent process of the test, so only its sign can be
    // checked, and later its use in the uptime.
    ASSERT_GT(metrics.getStartTime(), 0);
    for (int i = 0; i < 3; ++i) metrics.addRequest();
    metrics.addTraffic(1000);
    metrics.addTraffic(234);
    // Taken before the first cycle, to serve as a lower bound for the time that cycle reports.
    const int64_t before = platform::Clock::system().nowMicros();
    EXPECT_EQ(0, metrics.run());
    // Nothing was added since the first cycle, so requests and bytes must be back at 0, while the
    // thread counts are read again and stay the same.
    metrics.run();
    metrics.addRequest();
    // With all 20 threads active the idle count must become 0, and the new total shows that the
    // record is read afresh in each cycle.
    setRecord(IIS7Metrics::THREAD_POOL_MAGIC, 20, 20, 40);
    metrics.run();
    const std::vector<std::vector<uint64_t>> sent = records();
    ASSERT_EQ(3u, sent.size());
    const auto start = static_cast<uint64_t>(metrics.getStartTime());
    const std::vector<uint64_t> first = sent[0];
    ASSERT_EQ(15u, first.size());
    // In order: the slave id, 3 requests, 1000 + 234 bytes, 12 - 5 = 7 idle threads, 5 active, 40
    // at most, and the start time. Field 7 is the time of the cycle and field 8 the uptime, field
    // 7 minus field 6. The six remaining fields are zero, which makes 15.
    EXPECT_EQ((std::vector<uint64_t>{testsupport::MemoryReportPool::SLAVE_ID, 3, 1234, 7, 5, 40, start}),
              std::vector<uint64_t>(first.begin(), first.begin() + 7));
    EXPECT_GE(first[7], static_cast<uint64_t>(before));
    EXPECT_EQ(first[7] - start, first[8]);
    EXPECT_EQ((std::vector<uint64_t>(6, 0)), std::vector<uint64_t>(first.begin() + 9, first.end()));
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 7, 5, 40}), std::vector<uint64_t>(sent[1].begin() + 1, sent[1].begin() + 6));
    EXPECT_EQ((std::vector<uint64_t>{1, 0, 0, 20, 40}),
              std::vector<uint64_t>(sent[2].begin() + 1, sent[2].begin() + 6));
    // After three cycles the pool must have no report buffer still handed out.
    EXPECT_EQ(0, pool_.inUse);
}

TEST_F(IIS7MetricsTest, AMagicMismatchDropsTheReferenceForGood) {
    IIS7Metrics metrics(capture_.get(), &pool_, nullptr, 0xA0000);
    ASSERT_EQ(slot_, metrics.getThreadPoolReference());
    // The magic is spoilt after construction had accepted it, so the check made during a cycle has
    // to notice.
    setRecord(0, 12, 5, 40);
    metrics.addRequest();
    metrics.run();
    EXPECT_TRUE(
        capture_.contains("IIS web server metrics: THREAD_POOL_DATA magic number mismatch, discarding reference"));
    EXPECT_EQ(nullptr, metrics.getThreadPoolReference());
    // A valid magic does not bring the reference back: the second record still shows zero threads.
    // Both cycles are sent all the same, and the first still carries its request.
    setRecord(IIS7Metrics::THREAD_POOL_MAGIC, 12, 5, 40);
    metrics.run();
    const std::vector<std::vector<uint64_t>> sent = records();
    ASSERT_EQ(2u, sent.size());
    for (const std::vector<uint64_t>& record : sent) {
        EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), std::vector<uint64_t>(record.begin() + 3, record.begin() + 6));
    }
    EXPECT_EQ(1u, sent[0][1]);
}

TEST_F(IIS7MetricsTest, UnreadableMemoryCostsOneCycleNeverTheProcess) {
    const std::string fault = "Unable to retrieve IIS web server metrics, SEH exception: access violation, c0000005";
    // Found while the record cannot be read: no reference.
    ASSERT_EQ(0, mprotect(page_, static_cast<size_t>(getpagesize()), PROT_NONE));
    // The constructor itself reads the record, so the guard has to work there too: the access
    // violation is logged and the object is created without a reference.
    IIS7Metrics unseen(capture_.get(), &pool_, nullptr, 0x80005);
    EXPECT_EQ(nullptr, unseen.getThreadPoolReference());
    EXPECT_TRUE(capture_.contains(fault)) << capture_.text();

    // The record goes away under a running metrics object: that cycle sends nothing, the next
    // one reports what the lost one would have.
    ASSERT_EQ(0, mprotect(page_, static_cast<size_t>(getpagesize()), PROT_READ | PROT_WRITE));
    IIS7Metrics metrics(capture_.get(), &pool_, nullptr, 0x80005);
    ASSERT_EQ(slot_, metrics.getThreadPoolReference());
    metrics.addRequest();
    metrics.addTraffic(50);
    // Access is removed after the counters were filled, so the cycle fails with data waiting to be
    // reported.
    ASSERT_EQ(0, mprotect(page_, static_cast<size_t>(getpagesize()), PROT_NONE));
    // The fault is not passed on as an error: run still returns 0, sends no record and leaves no
    // buffer in use.
    EXPECT_EQ(0, metrics.run());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(0, pool_.inUse);
    ASSERT_EQ(0, mprotect(page_, static_cast<size_t>(getpagesize()), PROT_READ | PROT_WRITE));
    // Unlike a magic mismatch, a fault keeps the reference, so the thread counts return as soon as
    // the page is readable. The request and the 50 bytes were not reset by the failed cycle and
    // appear here.
    metrics.run();
    const std::vector<std::vector<uint64_t>> sent = records();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint64_t>{1, 50, 7, 5, 40}),
              std::vector<uint64_t>(sent[0].begin() + 1, sent[0].begin() + 6));
}

TEST_F(IIS7MetricsTest, AnUnknownVersionStillReportsRequestsBytesAndUptime) {
    // An unsupported version costs only the thread fields, which are sent as zeros; counters,
    // start time and uptime do not depend on the library's code.
    IIS7Metrics metrics(capture_.get(), &pool_, nullptr, 0x60000);
    EXPECT_FALSE(metrics.isKnownVersion());
    EXPECT_EQ(nullptr, metrics.getThreadPoolReference());
    EXPECT_TRUE(capture_.contains("Some IIS web server metrics will be unavailable, unknown IIS version 0x60000"));
    metrics.addRequest();
    metrics.addTraffic(7);
    metrics.run();
    const std::vector<std::vector<uint64_t>> sent = records();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint64_t>{1, 7, 0, 0, 0}), std::vector<uint64_t>(sent[0].begin() + 1, sent[0].begin() + 6));
    EXPECT_EQ(sent[0][7] - sent[0][6], sent[0][8]);
}

TEST(IIS7MetricsLibraryTest, WithoutTheLibraryTheThreadCountsAreMissing) {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, and that handle
    // counts as a reference, so it is closed again. If an earlier test left the library loaded,
    // the metrics would find it and the case could not be shown, hence the skip.
    if (void* loaded = dlopen(QV_THREAD_POOL_FIXTURE, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "w3tp.so stays loaded";
    }
    testsupport::LogCapture capture;
    testsupport::MemoryReportPool pool;
    IIS7Metrics metrics(capture.get(), &pool, nullptr, 0x80005);
    EXPECT_EQ(nullptr, metrics.getThreadPoolReference());
    EXPECT_TRUE(
        capture.contains("Some IIS web server metrics will be unavailable, unable to obtain ThreadPoolTerminate"));
}

}  // namespace
