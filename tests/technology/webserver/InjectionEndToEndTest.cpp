// ctest-labels: threads
// The tag through real origins: curl asks the module peer's front end, which injects a fixed tag
// into what a private httpd answers (static pages, gzip from mod_deflate, chunked CGI output,
// UTF-16 pages). The response is read back by independent decoders (Python's http.client and
// zlib, and the gzip program) and must be the origin's page with the tag at its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/PrivateHttpd.h"
#include "support/ws/ReportReceiver.h"
#include "support/base/ScratchDirectory.h"

namespace {

// Given to both the segment peer and the front end, so the two agree on it.
constexpr const char* SLAVE_ID = "81234abcd";
// The front end gets this limit as an argument, and the parent's handle on it gets 30 seconds
// more, 270 in all.
constexpr int CHILD_SECONDS = 240;
// The same string goes to the front end as an argument and into the expected pages, so the two
// cannot drift apart.
const std::string kTag = "<script type=\"text/javascript\" src=\"/qvtag.js\"></script>";

// Words of random letters, the same every run: mod_deflate's output of a big page is big enough
// that it goes out in chunks.
std::string filler(size_t size) {
    std::string text;
    uint32_t state = 12345;
    while (text.size() < size) {
        // Unsigned arithmetic wraps at 32 bits, which makes the sequence the same on every
        // platform. The code below takes its values from the higher bits, because the low bits of
        // such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        // Words have 2 to 9 letters: if the top byte is 13, 13 % 8 is 5 and the word gets 7.
        const uint32_t length = 2 + (state >> 24) % 8;
        for (uint32_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            text += static_cast<char>('a' + (state >> 16) % 26);
        }
        // Letters, dots, spaces and line ends are all that is produced, so the filler can hold
        // neither a "<" nor a second "@". The size is tested only between words: a word begun at
        // 1999 of 2000 may end at 2010.
        text += (state >> 8) % 9 == 0 ? ".\n" : " ";
    }
    return text;
}

// Pages with "@" where the tag goes: before the first external script in the head, after the
// body tag, before the end of a head without scripts.
std::string scriptPage(size_t fill) {
    return "<!DOCTYPE html>\n<html>\n<head>\n<title>Shop</title>\n"
           "@<script src=\"/app.js\"></script>\n<script src=\"/b.js\"></script>\n</head>\n<body>\n<p>" +
           filler(fill) + "</p>\n</body>\n</html>\n";
}
std::string bodyPage(size_t fill) { return "<html>\n<body>@\n<p>" + filler(fill) + "</p>\n</body>\n</html>\n"; }
std::string headPage(size_t fill) {
    return "<html>\n<head>\n<title>Plain</title>\n<meta charset=\"utf-8\"/>\n@</head>\n<body>\n<p>" + filler(fill) +
           "</p>\n</body>\n</html>\n";
}

// Both helpers edit a copy and need an "@" in the page: without one, find returns npos and erase
// or replace throws std::out_of_range.
std::string withoutTag(const std::string& page) { return std::string(page).erase(page.find('@'), 1); }
std::string withTag(const std::string& page) { return std::string(page).replace(page.find('@'), 1, kTag); }

// LE_BOM pages start with a byte order mark. BE_ANNOUNCED pages have none and rely on the charset
// in the Content-Type.
enum class Utf16 { NONE, LE_BOM, BE_ANNOUNCED };

struct Source {
    // Where the file is put, not its URL: "docs/script.html" is asked for as "/script.html", while
    // the cgi directory is reached through the ScriptAlias.
    const char* path;
    std::string page;  // with "@"
    Utf16 utf16;
};

// Big enough that mod_deflate and the CGI answer in several chunks.
const Source kSources[] = {
    {"docs/script.html", scriptPage(2000), Utf16::NONE},  {"docs/body.html", bodyPage(2000), Utf16::NONE},
    {"docs/head.html", headPage(2000), Utf16::NONE},      {"docs/z/big.html", scriptPage(130000), Utf16::NONE},
    {"docs/u16/bom.html", headPage(3000), Utf16::LE_BOM}, {"docs/u16/plain.html", bodyPage(3000), Utf16::BE_ANNOUNCED},
    {"cgi/chunked.page", bodyPage(30000), Utf16::NONE},
};

// Used for the origin's file and for the expected page alike. The tag is put in before encoding,
// so a tag injected as plain ASCII into a UTF-16 page would not match.
std::string encoded(const Source& source, const std::string& page) {
    if (source.utf16 == Utf16::NONE) return page;
    return testsupport::utf16Encode(page, source.utf16 == Utf16::BE_ANNOUNCED, source.utf16 == Utf16::LE_BOM);
}

// Sends no Content-Length and flushes after every 3000 bytes, so the server has to frame the
// answer in chunks. The page is a little over 30000 bytes, which makes 11 writes. It is read from
// the file next to the script, the copy without the tag.
const char* const kCgi =
    "#!/usr/bin/env python3\n"
    "import os, sys, time\n"
    "page = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'chunked.page'), 'rb').read()\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: text/html; charset=utf-8\\r\\n\\r\\n')\n"
    "out.flush()\n"
    "for at in range(0, len(page), 3000):\n"
    "    out.write(page[at:at + 3000])\n"
    "    out.flush()\n"
    "    time.sleep(0.005)\n";

// Later Location sections override earlier ones in httpd, so "/u16/" has to follow "/" for its
// charset to win.
const char* const kDirectives =
    "<Location \"/\">\nForceType \"text/html; charset=utf-8\"\n</Location>\n"
    "<Location \"/u16/\">\nForceType \"text/html; charset=UTF-16\"\n</Location>\n"
    // Compressed whatever the request accepts, in pieces smaller than the page.
    "<Location \"/z/\">\nSetOutputFilter DEFLATE\nSetEnv force-gzip 1\n</Location>\n"
    "DeflateBufferSize 1024\n";

// The server, the front end and the agent tree, shared by every case.
struct Rig {
    // Members are destroyed in reverse order, so the front end's handle goes before the httpd, the
    // receiver and the directory that it was given.
    testsupport::ScratchDirectory scratch{"qvinject"};
    testsupport::ReportReceiver receiver;
    testsupport::PrivateHttpd httpd{{"alias", "env", "deflate", "cgi"},
                                    std::string(kDirectives) + "ScriptAlias \"/cgi/\" \"@ROOT@/cgi/\"\n"};
    std::unique_ptr<testsupport::BackgroundChild> front;
    std::string port;
    std::string failure;

    // Each step supplies something to a later one: the pages are there before the httpd starts,
    // the agent tree before the segment is written into it, and the httpd's port before the front
    // end is told where to connect. The first failure ends the sequence.
    bool start() {
        for (const Source& source : kSources) {
            if (!httpd.putFile(source.path, encoded(source, withoutTag(source.page))))
                return fail("cannot write pages");
        }
        if (!httpd.putFile("cgi/chunked.py", kCgi, true)) return fail("cannot write the CGI");
        if (!httpd.start()) return fail("httpd did not come up\n" + httpd.errorLog());
        const std::string agent = scratch.file("agent");
        // The empty entry comes first because mkdir does not create parents: lib and conf need the
        // agent directory.
        for (const char* directory : {"", "/lib", "/conf"}) mkdir((agent + directory).c_str(), 0755);
        testsupport::writeWholeFile(agent + "/conf/qvwsagent.ini",
                                    "name=site1\nport=" + std::to_string(receiver.port()) + "\nloglevel=info\n");
        // Runs to its end before the front end is launched, so the published configuration is in
        // place when that process starts.
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, "capture", agent + "/conf/quorVanelWebServerSharedMemory",
                                   "4194304", "77", SLAVE_ID, "4660"},
                                  {});
        if (published.exitStatus != 0) return fail("segment: " + published.output);
        front = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{QV_MODULE_PEER, "front", agent, "8", SLAVE_ID, std::to_string(httpd.port()),
                                     scratch.file("front.port"), scratch.file("front.release"),
                                     std::to_string(CHILD_SECONDS), kTag},
            scratch.file("front.release"), CHILD_SECONDS + 30);
        // The front end picks its port and writes it to this file. A file with content is the sign
        // that it can be asked, and its text goes straight into the URLs.
        if (!testsupport::eventually([&] { return !testsupport::readWholeFile(scratch.file("front.port")).empty(); }))
            return fail("the front end did not come up");
        port = testsupport::readWholeFile(scratch.file("front.port"));
        return true;
    }
    // Returns false so that start can record the reason and leave in one statement.
    bool fail(const std::string& why) {
        failure = why;
        return false;
    }
};

struct Case {
    const char* name;
    const char* target;
    const char* source;          // the page's file
    const char* acceptEncoding;  // empty: none sent
    const char* setup;           // the front end's words for the request
    bool chunked;                // the origin answers chunked, and so does the front end
    const char* coding;          // the content coding the client gets
};

// GoogleTest finds this by argument lookup and prints the case name instead of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The three "/z/big.html" rows fetch the same compressed origin page and differ only in the front
// end's words, which decide whether the client gets gzip or the plain page. The names become part
// of the test names, so they must be unique and made of letters, digits and underscores.
const Case kCases[] = {
    {"head_script_gzip_by_the_agent", "/script.html", "docs/script.html", "gzip", "", false, "gzip"},
    {"body_deflate_by_the_agent", "/body.html", "docs/body.html", "deflate", "", false, "deflate"},
    {"head_end_identity", "/head.html", "docs/head.html", "", "", false, "identity"},
    {"mod_deflate_recompressed", "/z/big.html", "docs/z/big.html", "gzip", "keep-encoding", true, "gzip"},
    {"mod_deflate_decompressed", "/z/big.html", "docs/z/big.html", "gzip", "keep-encoding no-recompress", true,
     "identity"},
    {"mod_deflate_with_the_encoding_taken", "/z/big.html", "docs/z/big.html", "gzip", "", true, "gzip"},
    {"cgi_chunked", "/cgi/chunked.py", "cgi/chunked.page", "", "", true, "identity"},
    {"cgi_chunked_gzip_by_the_agent", "/cgi/chunked.py", "cgi/chunked.page", "gzip", "", true, "gzip"},
    {"utf16le_bom", "/u16/bom.html", "docs/u16/bom.html", "", "", false, "identity"},
    {"utf16be_without_bom", "/u16/plain.html", "docs/u16/plain.html", "", "", false, "identity"},
    {"utf16le_bom_gzip_by_the_agent", "/u16/bom.html", "docs/u16/bom.html", "gzip", "", false, "gzip"},
};

class InjectionEndToEndTest : public ::testing::TestWithParam<Case> {
protected:
    // Runs once for all cases, as starting the servers for every row would be slow. A failed start
    // is only remembered here, and each case then reports it through its first assertion.
    static void SetUpTestSuite() {
        rig_ = new Rig();
        started_ = rig_->start();
    }
    static void TearDownTestSuite() {
        // Null when start gave up before launching the front end. Otherwise its exit status is
        // checked here, so trouble inside that process shows up after the last case.
        if (rig_->front) {
            const testsupport::ChildResult& result = rig_->front->finish();
            EXPECT_EQ(0, result.exitStatus) << result.output;
        }
        // Comes after the result has been read, because result is a reference obtained from the
        // front end's handle.
        delete rig_;
        rig_ = nullptr;
    }

    static Rig* rig_;
    static bool started_;
};

Rig* InjectionEndToEndTest::rig_ = nullptr;
bool InjectionEndToEndTest::started_ = false;

// Compares the text, not the pointers. Every row of kCases names a path in kSources, so the last
// return only serves to complete the function.
const Source& sourceOf(const Case& c) {
    for (const Source& source : kSources) {
        if (std::string(source.path) == c.source) return source;
    }
    return kSources[0];
}

// Fetches the page twice: once raw, to check framing, coding and headers, and once with curl doing
// the decoding. Both must give the same bytes as the page built here.
TEST_P(InjectionEndToEndTest, TheClientGetsThePageWithTheTagAtItsPlace) {
    ASSERT_TRUE(started_) << rig_->failure;
    const Case& c = GetParam();
    const Source& source = sourceOf(c);
    const std::string expected = encoded(source, withTag(source.page));
    testsupport::ScratchDirectory files("qvinjectcase");
    std::vector<std::string> headers;
    if (*c.acceptEncoding != '\0')
        headers.insert(headers.end(), {"-H", std::string("Accept-Encoding: ") + c.acceptEncoding});
    if (*c.setup != '\0') headers.insert(headers.end(), {"-H", std::string("X-Front-Setup: ") + c.setup});
    const std::string url = "http://127.0.0.1:" + rig_->port + c.target;

    // As framed on the wire.
    std::vector<std::string> raw = {"/usr/bin/env", "curl",  "-s", "-S", "--max-time",
                                    "30",           "--raw", "-i", "-o", files.file("raw")};
    // With --raw curl leaves the chunk framing in place, and -i puts the header block in front of
    // it, so the file holds what the decoder script needs to judge both.
    raw.insert(raw.end(), headers.begin(), headers.end());
    raw.push_back(url);
    const testsupport::ChildResult fetched = testsupport::runChild(raw, {});
    ASSERT_EQ(0, fetched.exitStatus) << fetched.output;
    const std::string response = testsupport::readWholeFile(files.file("raw"));
    const testsupport::ChildResult decoded = testsupport::runChild(
        {"/usr/bin/env", "python3", std::string(QV_SOURCE_DIR) + "/tests/technology/webserver/decode_response.py",
         files.file("raw"), files.file("body"), files.file("page")},
        {});
    ASSERT_EQ(0, decoded.exitStatus) << decoded.output << response.substr(0, 600);
    // The script prints its findings as one line, for example "chunked gzip" for the recompressed
    // page.
    EXPECT_EQ(std::string(c.chunked ? "chunked " : "unchunked ") + c.coding + "\n", decoded.output)
        << response.substr(0, 600);
    if (c.chunked) {
        // Has to stop the case: below 5 bytes the subtraction in the next line would wrap and
        // substr would throw.
        ASSERT_GE(response.size(), 5u);
        EXPECT_EQ("0\r\n\r\n", response.substr(response.size() - 5));
    }
    const std::string page = testsupport::readWholeFile(files.file("page"));
    // The sizes give a short hint on failure, and the comparison below is a plain bool so that a
    // page of 130000 characters is not dumped into the log.
    EXPECT_EQ(expected.size(), page.size());
    EXPECT_TRUE(page == expected) << "page begins\n" << page.substr(0, 400);
    if (std::string(c.coding) != "identity") {
        // A cache must not hand the compressed page to a client that did not ask for it.
        const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
        // The header block was cut with its last line end kept, and [^\r]* cannot cross one, so
        // Accept-Encoding has to stand in the Vary line itself.
        EXPECT_TRUE(std::regex_search(head, std::regex("\r\nVary: [^\r]*Accept-Encoding", std::regex::icase))) << head;
        std::string viaTool;
        // This takes the body still compressed, and the flag tells gzip from deflate.
        ASSERT_TRUE(testsupport::decompressWithGzipTool(testsupport::readWholeFile(files.file("body")),
                                                        std::string(c.coding) == "gzip", expected, viaTool));
        EXPECT_TRUE(viaTool == expected) << "the gzip program's page begins\n" << viaTool.substr(0, 400);
    }

    // As a browser reads it.
    std::vector<std::string> plain = {
        "/usr/bin/env", "curl", "-s", "-S", "--max-time", "30", "--compressed", "-o", files.file("compressed")};
    // An Accept-Encoding given by the case replaces the one --compressed would send. Cases without
    // one send curl's own list here, so the answer may be compressed where the raw fetch was not,
    // and the page must still be the same.
    plain.insert(plain.end(), headers.begin(), headers.end());
    plain.push_back(url);
    const testsupport::ChildResult browsed = testsupport::runChild(plain, {});
    ASSERT_EQ(0, browsed.exitStatus) << browsed.output;
    EXPECT_TRUE(testsupport::readWholeFile(files.file("compressed")) == expected);
}

// The generator puts the case's name in place of an index, so a single origin can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Origins, InjectionEndToEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
