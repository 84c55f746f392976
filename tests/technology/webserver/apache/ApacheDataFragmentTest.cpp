// The Apache data fragment over real bucket brigades of the installed APR-util (heap, transient,
// immortal, file and flush buckets, an end-of-stream-only brigade): reading across buckets,
// insertions inside a bucket and in front of the end of stream, cuts and replacements; the
// quoting of bucket bytes; and the response filter chains of the server module fed with brigades
// of every shape, whose output must be the same as for one plain fragment per piece.
#include <apr_buckets.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/ws/FilterTestPage.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/apache/ApacheDataFragment.h"
#include "technology/webserver/apache/ServerFunctions.h"
#include "util/ByteString.h"

namespace {

using technology::apache::ApacheDataFragment;

// The ring operations without the runtime's macros, whose offsets come from a null pointer.
void append(apr_bucket_brigade* target, apr_bucket* bucket) {
    // The sentinel stands for the ring's head and tail at once, so linking in front of it appends.
    // The links must be set in this order: the old last bucket is reached through the sentinel's
    // prev, which is why that field changes last. In an empty brigade prev is the sentinel itself,
    // and the same four writes still give a ring of one bucket.
    apr_bucket* sentinel = technology::apache::brigadeSentinel(target);
    bucket->link.next = sentinel;
    bucket->link.prev = sentinel->link.prev;
    sentinel->link.prev->link.next = bucket;
    sentinel->link.prev = bucket;
}

// Points the module's function table at the functions this test is linked with. The fixture's
// constructor calls it before a fragment exists. Repeating it for each test is harmless, as it
// stores the same addresses again.
void bindRuntime() {
    technology::apache::ServerFunctionTable& table = technology::apache::serverFunctions();
    table.apr_bucket_heap_create = &apr_bucket_heap_create;
    table.apr_bucket_type_eos = &apr_bucket_type_eos;
    table.apr_palloc = &apr_palloc;
    table.apr_pstrdup = &apr_pstrdup;
}

// How one piece of the body is laid into buckets.
enum class Kind { HEAP, TRANSIENT, IMMORTAL, FILE, FLUSH };

// Gives each test its own pool, bucket allocator and a request record in which just the pool and
// the connection are filled in. Buckets, kept texts and opened files hang on the pool, so a
// brigade may be used until the test object is destroyed but not beyond.
class BrigadeTest : public ::testing::Test {
protected:
    BrigadeTest() {
        bindRuntime();
        apr_pool_create(&pool_, nullptr);
        // The allocator is made from the pool and goes away with it, so the pool has to exist
        // first and no separate release is needed.
        allocator_ = apr_bucket_alloc_create(pool_);
        connection_.bucket_alloc = allocator_;
        record_.pool = pool_;
        record_.connection = &connection_;
    }
    // The body runs before the members are destroyed, so the pool closes the piece files while
    // scratch_ still exists.
    ~BrigadeTest() override { apr_pool_destroy(pool_); }

    apr_bucket_brigade* brigade() { return apr_brigade_create(pool_, allocator_); }

    // Appends text as a bucket of kind (FLUSH ignores the text).
    void add(apr_bucket_brigade* target, Kind kind, const std::string& text) {
        apr_bucket* bucket = nullptr;
        switch (kind) {
            case Kind::HEAP:
                // With a null free function APR copies the bytes into the bucket, so text may be a
                // temporary that ends with the call.
                bucket = apr_bucket_heap_create(text.data(), text.size(), nullptr, allocator_);
                break;
            case Kind::TRANSIENT:
                // Transient and immortal buckets merely point at their bytes. The pool copy keeps
                // those bytes valid after text, often a temporary string, is gone.
                bucket = apr_bucket_transient_create(keep(text), text.size(), allocator_);
                break;
            case Kind::IMMORTAL:
                bucket = apr_bucket_immortal_create(keep(text), text.size(), allocator_);
                break;
            case Kind::FILE: {
                // The counter gives each file bucket of a test its own file (piece0, piece1 and so
                // on), so a later piece cannot overwrite one that has not been read yet.
                const std::string path = scratch_.file("piece" + std::to_string(files_++));
                testsupport::writeWholeFile(path, text);
                apr_file_t* file = nullptr;
                EXPECT_EQ(APR_SUCCESS, apr_file_open(&file, path.c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool_));
                // The bucket holds just the open file, an offset and a length; its bytes are
                // fetched on the first read. The file is opened in the pool and so stays open as
                // long as the brigade does.
                bucket = apr_bucket_file_create(file, 0, text.size(), pool_, allocator_);
                break;
            }
            case Kind::FLUSH:
                bucket = apr_bucket_flush_create(allocator_);
                break;
        }
        append(target, bucket);
    }
    void addEndOfStream(apr_bucket_brigade* target) { append(target, apr_bucket_eos_create(allocator_)); }
    // The brigade's data bytes, read as the next filter would.
    static std::string flatten(apr_bucket_brigade* source) {
        std::string text;
        apr_bucket* sentinel = technology::apache::brigadeSentinel(source);
        // The successor is looked up after the read, not before it. Reading a file bucket can
        // change its type and put a new bucket with the remaining bytes behind it, and this order
        // picks that one up too.
        for (apr_bucket* bucket = source->list.next; bucket != sentinel; bucket = bucket->link.next) {
            // Flush and end-of-stream buckets carry no bytes, so skipping them leaves the text
            // unchanged.
            if (APR_BUCKET_IS_METADATA(bucket)) continue;
            const char* data = nullptr;
            apr_size_t length = 0;
            EXPECT_EQ(APR_SUCCESS, apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ));
            text.append(data, length);
        }
        return text;
    }
    // Reads from the fragment's current position to its end, in chunks of at most capacity bytes.
    // After a partial read it therefore returns just the rest, which the tests use to check where
    // reading continues. The capacity must be above zero.
    static std::string readAll(ApacheDataFragment& fragment, int64_t capacity) {
        std::string text;
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        int64_t length = capacity;
        while (fragment.read(buffer.data(), length)) {
            text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
            // The length goes in as the room in the buffer and comes out as the number of bytes
            // read. Without the reset, one short chunk would shrink the room for the reads after
            // it.
            length = capacity;
        }
        return text;
    }
    // The temporary string lives until the return value has been built, so its characters are
    // copied in time.
    std::string describe(apr_bucket_brigade* source) { return ApacheDataFragment::describeBuckets(source).c_str(); }

    // Copies by length and not up to a zero byte, so encoded bodies with zero bytes inside stay
    // whole.
    const char* keep(const std::string& text) { return apr_pstrmemdup(pool_, text.data(), text.size()); }

    testsupport::ScratchDirectory scratch_{"qvbrigade"};
    apr_pool_t* pool_ = nullptr;
    apr_bucket_alloc_t* allocator_ = nullptr;
    conn_rec connection_{};
    request_rec record_{};
    int files_ = 0;
};

TEST_F(BrigadeTest, ReadsTheDataBucketsInOrderAcrossBucketsAndMetadata) {
    apr_bucket_brigade* data = brigade();
    add(data, Kind::HEAP, "<html>");
    add(data, Kind::FLUSH, "");
    add(data, Kind::TRANSIENT, "<head>");
    add(data, Kind::FILE, "<body>from a file</body>");
    add(data, Kind::IMMORTAL, "</html>");
    addEndOfStream(data);
    // The capacities cover single bytes, chunks that divide a bucket, exactly the six bytes of
    // "<html>", one byte more than that, and more than the 43 bytes present. Each round makes a
    // new fragment over the same brigade, which starts again at the first byte.
    for (int64_t capacity : {1, 3, 6, 7, 100}) {
        ApacheDataFragment fragment(nullptr, &record_, data);
        EXPECT_EQ("<html><head><body>from a file</body></html>", readAll(fragment, capacity)) << capacity;
    }
    ApacheDataFragment fragment(nullptr, &record_, data);
    EXPECT_TRUE(fragment.containsEndOfStream());
    // The terms are the sizes of the four data buckets; the flush and end-of-stream buckets add
    // nothing.
    EXPECT_EQ(6 + 6 + 24 + 7, fragment.getLength());
}

TEST_F(BrigadeTest, AnEndOfStreamOnlyBrigadeReadsNothingAndTakesInsertionsInFrontOfIt) {
    apr_bucket_brigade* data = brigade();
    addEndOfStream(data);
    ApacheDataFragment fragment(nullptr, &record_, data);
    uint8_t buffer[16];
    int64_t length = sizeof(buffer);
    EXPECT_FALSE(fragment.read(buffer, length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, fragment.getLength());
    fragment.injectRelativeFragment(0, util::ByteString("<tag>", 5));
    EXPECT_EQ("bucket/HEAP(\"<tag>\")+bucket/EOS(length:0)", describe(data));
    EXPECT_TRUE(fragment.containsEndOfStream());

    apr_bucket_brigade* empty = brigade();
    ApacheDataFragment nothing(nullptr, &record_, empty);
    // The failed read above set the length to 0. Without giving it the full size again, this read
    // could fail for lack of room and would prove nothing about the empty brigade.
    length = sizeof(buffer);
    EXPECT_FALSE(nothing.read(buffer, length));
    EXPECT_FALSE(nothing.containsEndOfStream());
    // Here no end-of-stream bucket marks the place, so the new bucket simply becomes the only one.
    nothing.injectRelativeFragment(0, util::ByteString("x", 1));
    EXPECT_EQ("bucket/HEAP(\"x\")", describe(empty));
}

// Insertions at absolute positions, made while the fragment is half read: the bucket that holds
// the position is split, and reading goes on behind the bytes already read (inserted bytes at or
// before the read position are not read again).
TEST_F(BrigadeTest, InsertionsSplitTheBucketThatHoldsThePosition) {
    struct Case {
        const char* name;
        Kind kind;
        int64_t readFirst;  // bytes read before the insertion
        int64_t position;
        const char* buckets;
        const char* restRead;
    } cases[] = {
        {"inside the first heap bucket, ahead of reading", Kind::HEAP, 2, 4,
         "bucket/HEAP(\"abcd\")+bucket/HEAP(\"X\")+bucket/HEAP(\"ef\")+bucket/HEAP(\"gh\")+bucket/EOS(length:0)",
         "cdXefgh"},
        {"behind the read position", Kind::HEAP, 5, 3,
         "bucket/HEAP(\"abc\")+bucket/HEAP(\"X\")+bucket/HEAP(\"def\")+bucket/HEAP(\"gh\")+bucket/EOS(length:0)",
         "fgh"},
        {"at the read position", Kind::TRANSIENT, 3, 3,
         "bucket/TRANSIENT(\"abc\")+bucket/HEAP(\"X\")+bucket/TRANSIENT(\"def\")+bucket/HEAP(\"gh\")+bucket/"
         "EOS(length:0)",
         "defgh"},
        {"at a bucket boundary", Kind::IMMORTAL, 1, 6,
         "bucket/IMMORTAL(\"abcdef\")+bucket/HEAP(\"X\")+bucket/HEAP(\"gh\")+bucket/EOS(length:0)", "bcdefXgh"},
        {"at the end of the data", Kind::HEAP, 8, 8,
         "bucket/HEAP(\"abcdef\")+bucket/HEAP(\"gh\")+bucket/HEAP(\"X\")+bucket/EOS(length:0)", ""},
    };
    for (const Case& c : cases) {
        apr_bucket_brigade* data = brigade();
        add(data, c.kind, "abcdef");
        add(data, Kind::HEAP, "gh");
        addEndOfStream(data);
        ApacheDataFragment fragment(nullptr, &record_, data);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.readFirst) + 1);
        std::string first;
        // One read may return fewer bytes than asked for, for instance at the end of a bucket, so
        // the loop goes on until exactly readFirst bytes are consumed. It asks just for what is
        // missing and so never reads too far.
        while (static_cast<int64_t>(first.size()) < c.readFirst) {
            int64_t length = c.readFirst - static_cast<int64_t>(first.size());
            ASSERT_TRUE(fragment.read(buffer.data(), length)) << c.name;
            first.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
        }
        // The position counts from the start of the brigade's data, whatever has been read. In the
        // second case five bytes are read and X goes in at 3: the data becomes abcXdefgh and the
        // read position moves from 5 to 6, so "fgh" is left and no byte is lost or repeated.
        fragment.injectRelativeFragment(c.position, util::ByteString("X", 1));
        // The layout is compared before the rest is read, so it shows what the insertion alone did
        // to the buckets.
        EXPECT_EQ(c.buckets, describe(data)) << c.name;
        EXPECT_EQ(c.restRead, readAll(fragment, 4)) << c.name;
        // Six and two bytes from the original buckets plus the inserted one, independent of how
        // much was read before.
        EXPECT_EQ(9, fragment.getLength()) << c.name;
    }
}

TEST_F(BrigadeTest, ARelativeInsertionCountsFromTheLastReadChunk) {
    apr_bucket_brigade* data = brigade();
    add(data, Kind::HEAP, "<head></head>");
    addEndOfStream(data);
    ApacheDataFragment fragment(nullptr, &record_, data);
    uint8_t buffer[6];
    int64_t length = sizeof(buffer);
    ASSERT_TRUE(fragment.read(buffer, length));
    // The second chunk begins at byte 6 and ends at byte 12 of 13, leaving just the closing
    // bracket unread.
    length = sizeof(buffer);
    ASSERT_TRUE(fragment.read(buffer, length));  // "</head"
    // Offset 0 is the start of the second chunk, byte 6 of the data, so the tag lands between
    // "<head>" and "</head>". Counted from the start of the data it would stand in front of
    // "<head>". The read position moves along by the four inserted bytes, and ">" is still what
    // comes next.
    fragment.insertAt(0, "<s/>");
    EXPECT_EQ("<head><s/></head>", flatten(data));
    EXPECT_EQ(">", readAll(fragment, 8));
}

TEST_F(BrigadeTest, TruncateAndReplaceKeepTheMetadataBuckets) {
    struct Case {
        const char* name;
        int64_t cut;  // -1: replace with "new"
        const char* buckets;
        const char* read;  // what a read from the start finds afterwards
    } cases[] = {
        {"inside a bucket", 4, "bucket/HEAP(\"abcd\")+bucket/FLUSH(length:0)+bucket/EOS(length:0)", "abcd"},
        {"at a bucket boundary", 6, "bucket/HEAP(\"abcdef\")+bucket/FLUSH(length:0)+bucket/EOS(length:0)", "abcdef"},
        {"everything", 0, "bucket/FLUSH(length:0)+bucket/EOS(length:0)", ""},
        {"beyond the data", 50,
         "bucket/HEAP(\"abcdef\")+bucket/FLUSH(length:0)+bucket/FILE(length:5)+bucket/EOS(length:0)", "abcdefghijk"},
        // The new data is the pass's output: reading goes on behind it.
        {"replaced", -1, "bucket/FLUSH(length:0)+bucket/HEAP(\"new\")+bucket/EOS(length:0)", ""},
    };
    for (const Case& c : cases) {
        apr_bucket_brigade* data = brigade();
        add(data, Kind::HEAP, "abcdef");
        add(data, Kind::FLUSH, "");
        add(data, Kind::FILE, "ghijk");
        addEndOfStream(data);
        ApacheDataFragment fragment(nullptr, &record_, data);
        // Zero is a real cut that removes all data, so just a negative value selects the
        // replacement.
        if (c.cut >= 0) {
            fragment.truncate(c.cut);
        } else {
            EXPECT_TRUE(fragment.replace(util::ByteString("new", 3)));
        }
        // This has to come before readAll: reading a file bucket turns it into another bucket
        // type, and the case beyond the data expects to find it still as FILE with length 5.
        EXPECT_EQ(c.buckets, describe(data)) << c.name;
        EXPECT_TRUE(fragment.containsEndOfStream()) << c.name;
        EXPECT_EQ(c.read, readAll(fragment, 4)) << c.name;
    }

    // A cut behind the read position leaves reading at the cut.
    apr_bucket_brigade* data = brigade();
    add(data, Kind::HEAP, "abcdef");
    addEndOfStream(data);
    ApacheDataFragment fragment(nullptr, &record_, data);
    EXPECT_EQ("abcdef", readAll(fragment, 4));
    // Reading stood at 6 and the data now ends at 2, so the position has to come back to 2. The
    // insertion at 2 then lies at the read position and counts as already read, which is why Z is
    // in the brigade but the final read finds nothing.
    fragment.truncate(2);
    fragment.injectRelativeFragment(2, util::ByteString("Z", 1));
    EXPECT_EQ("abZ", flatten(data));
    EXPECT_EQ("", readAll(fragment, 4));
}

TEST_F(BrigadeTest, ABucketOfUnknownLengthMakesTheLengthUnknown) {
    apr_bucket_brigade* data = brigade();
    add(data, Kind::HEAP, "head");
    add(data, Kind::FILE, "the file's data");
    // The ring's prev is its last bucket, here the file, because no end of stream was added. An
    // all-ones length is APR's mark for a size not known before reading.
    data->list.prev->length = static_cast<apr_size_t>(-1);
    ApacheDataFragment fragment(nullptr, &record_, data);
    // One unknown bucket makes the whole sum unknown. Simply adding the lengths would give 4 - 1 =
    // 3, a plausible but wrong size.
    EXPECT_EQ(-1, fragment.getLength());
    EXPECT_FALSE(fragment.containsEndOfStream());
    EXPECT_EQ("bucket/HEAP(\"head\")+bucket/FILE", describe(data));
}

// A hex escape in a C++ literal takes in all hex digits that follow it. So after \x01 a B must
// start a new literal, or both would merge into one escape, while a g can follow directly. The
// inputs are split in the source for the same reason.
TEST(EscapeBytes, QuotesEveryByteAsALiteral) {
    struct Case {
        std::string bytes;
        const char* quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {std::string("A\x01"
                     "B",
                     3),
         "\"A\\x01\"\"B\""},
        {std::string("\x01g", 2), "\"\\x01g\""},
        {std::string("\x7f"
                     "9",
                     2),
         "\"\\x7f\"\"9\""},
        {std::string("\xc3\xa9"
                     "e",
                     3),
         "\"\\xc3\\xa9\"\"e\""},
        {std::string("\0", 1), "\"\\x00\""},
        {"say \"hi\", it's a\\b", "\"say \\\"hi\\\", it\\'s a\\\\b\""},
        {"\r\n", "\"\\x0d\\x0a\""},
    };
    for (const Case& c : cases) {
        // The size is passed separately, so a lone zero byte is quoted as one byte and not taken
        // for an empty string.
        EXPECT_EQ(c.quoted,
                  std::string(technology::apache::escapeBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                              static_cast<int64_t>(c.bytes.size()))
                                  .c_str()))
            << c.quoted;
    }
}

// The numbers are the filter types of Apache's AP_FTYPE constants. A value between them, such as
// 19, is written as a plain number and not rounded to a neighbour.
TEST(FilterTypeName, NamesTheServersTypes) {
    const std::pair<int32_t, const char*> cases[] = {{10, "resource"},  {20, "content_set"}, {30, "protocol"},
                                                     {40, "transcode"}, {50, "connection"},  {60, "network"},
                                                     {19, "19"}};
    for (const auto& c : cases) EXPECT_STREQ(c.second, technology::apache::filterTypeName(c.first).c_str());
}

// Each direction names its own three chains, a nameless filter as "(null)"; a record without a
// connection or no record leaves the chains empty.
TEST(DescribeFilters, EachDirectionNamesItsOwnChains) {
    ap_filter_rec_t deflate{};
    deflate.name = "DEFLATE";
    ap_filter_rec_t core{};
    core.name = "CORE";
    ap_filter_t second{};
    second.frec = &core;
    ap_filter_t first{};
    first.frec = &deflate;
    first.next = &second;
    // Its frec stays null, which is the nameless case: the name has to be taken without following
    // that pointer.
    ap_filter_t nameless{};
    ap_filter_t connectionFilter{};
    connectionFilter.frec = &core;

    conn_rec connection{};
    request_rec record{};
    record.output_filters = &first;
    record.proto_output_filters = &nameless;
    connection.output_filters = &connectionFilter;
    record.input_filters = &nameless;
    // Starting in the middle of the linked list must name just CORE, as a chain is followed from
    // the given filter onward.
    record.proto_input_filters = &second;
    connection.input_filters = &first;
    record.connection = &connection;
    // Copied after the chains are set, so the two records differ in the connection alone and the
    // output case without one still lists the request's own filters.
    request_rec unconnected = record;
    unconnected.connection = nullptr;

    struct Case {
        const char* name;
        // Both directions have the same signature, so one table and one loop can check them.
        util::String (*describe)(request_rec*);
        request_rec* record;
        const char* text;
    };
    const Case cases[] = {
        {"output", technology::apache::describeOutputFilters, &record,
         "output filters: (DEFLATE, CORE), proto output filters: ((null)), connection output filters: (CORE)"},
        {"input", technology::apache::describeInputFilters, &record,
         "input filters: ((null)), proto input filters: (CORE), connection input filters: (DEFLATE, CORE)"},
        {"output without connection", technology::apache::describeOutputFilters, &unconnected,
         "output filters: (DEFLATE, CORE), proto output filters: ((null)), connection output filters: ()"},
        {"input without record", technology::apache::describeInputFilters, nullptr,
         "input filters: (), proto input filters: (), connection input filters: ()"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.text, c.describe(c.record).c_str()) << c.name;
}

// The module's filter chains fed with brigades: each fragment of a random cutting is laid into
// one to three buckets of random kinds (with flush buckets between), and the chain's output must
// be the page the same cutting gives in plain fragments.
class ChainOverBrigades : public BrigadeTest, public ::testing::WithParamInterface<testsupport::WrapperForm> {
protected:
    // Cuts body by lengths, sends each piece through the chain as its own brigade and joins what
    // the brigades hold afterwards. The fragment changes the brigade in place, so the output is
    // read from the same brigade that was the input.
    std::string run(technology::ws::filter::FilterChain& chain, const std::string& body,
                    const std::vector<size_t>& lengths, std::mt19937& random) {
        std::string output;
        size_t position = 0;
        bool running = true;
        // Runs once more than there are lengths: the extra round takes whatever is left and
        // carries the end of stream. A body of 10 bytes with lengths 4 and 3 gives pieces of 4, 3
        // and 3. If nothing is left, the last brigade holds just the end of stream.
        for (size_t i = 0; i <= lengths.size(); ++i) {
            const bool last = i == lengths.size();
            const size_t length = last ? body.size() - position : std::min(lengths[i], body.size() - position);
            const std::string piece = body.substr(position, length);
            position += length;
            apr_bucket_brigade* data = brigade();
            size_t laid = 0;
            while (laid < piece.size()) {
                // Draws at least one byte, so the loop always advances, and at most half the piece
                // plus one. A piece of 10 bytes is laid in parts of 1 to 6 bytes; the minimum cuts
                // the last part to what remains.
                const size_t part = std::min(piece.size() - laid, 1 + random() % (piece.size() / 2 + 1));
                static const Kind kinds[] = {Kind::HEAP, Kind::TRANSIENT, Kind::IMMORTAL, Kind::FILE};
                add(data, kinds[random() % 4], piece.substr(laid, part));
                if (random() % 4 == 0) add(data, Kind::FLUSH, "");
                laid += part;
            }
            if (last) addEndOfStream(data);
            // Once a filter answers anything but NEED_MORE_DATA, the chain is not called again and
            // later pieces reach the output unchanged. An empty chain has no head to call and
            // passes the body through as well.
            if (running && !chain.isEmpty()) {
                ApacheDataFragment fragment(nullptr, &record_, data);
                running = chain.head()->process(&fragment) == technology::ws::filter::DataStreamFilter::NEED_MORE_DATA;
            }
            output += flatten(data);
        }
        return output;
    }
};

// Sends the same cuts through two chains of the same setup, one fed with plain fragments and one
// with brigades, and compares the pages after decoding. The encoded bytes themselves need not
// agree.
TEST_P(ChainOverBrigades, EveryBrigadeShapeGivesThePageOfPlainFragments) {
    const testsupport::WrapperForm& form = GetParam();
    testsupport::ChainSetup setup = form.setup;
    setup.injector = testsupport::InjectorKind::AUTO;
    setup.text = testsupport::filterTestTag();
    const std::string body = form.encode(testsupport::filterTestPage());
    // The fixed seed makes the generator give the same numbers on each run, so a failing shape can
    // be repeated. Cuts and bucket shapes draw from this one generator, so an extra draw anywhere
    // changes what follows.
    std::mt19937 random(20261218);
    // The limits go from pieces of a few bytes, which spread a tag over many brigades, up to
    // pieces as large as the whole body.
    for (size_t maxPiece : {size_t{7}, size_t{700}, size_t{5000}, body.size()}) {
        const std::vector<size_t> cuts = testsupport::randomCuts(body.size(), maxPiece, form.cutStep, random);
        const testsupport::ChainRun plain = testsupport::runThrough(setup, body, cuts);
        std::string expected;
        std::string error;
        ASSERT_TRUE(form.decode(plain.output, expected, error)) << error;
        // Built anew for each limit, so no state of a finished response reaches the next one.
        technology::ws::filter::FilterChain chain;
        testsupport::buildChain(chain, setup, nullptr);
        const std::string output = run(chain, body, cuts, random);
        std::string page;
        ASSERT_TRUE(form.decode(output, page, error)) << error << ", largest piece " << maxPiece;
        EXPECT_EQ(expected, page) << "largest piece " << maxPiece;
        // Equal pages alone would also result if neither chain had inserted anything, so the tag
        // itself must be found.
        EXPECT_NE(std::string::npos, page.find(testsupport::filterTestTag())) << "largest piece " << maxPiece;
    }
}

INSTANTIATE_TEST_SUITE_P(WrapperForms, ChainOverBrigades, ::testing::ValuesIn(testsupport::wrapperForms()),
                         [](const ::testing::TestParamInfo<testsupport::WrapperForm>& info) {
                             // GoogleTest puts this into the test's name, so the forms' names must
                             // be unique and consist of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
