// Tag injection through a server, in one run: a private httpd serves a 20 KB page gzip-compressed
// by mod_deflate, and wrk asks the module peer's front end for it
//   Untouched   - passed through without a filter chain;
//   Injected    - the agent decompresses, injects the tag and compresses again;
//   Substitute  - passed through, httpd's mod_substitute inserting the same text before mod_deflate.
// Each reports requests per second, the CPU per request of the front end and of httpd, and the
// requests that failed (wrk's socket errors and non-2xx answers). Before its run each scenario
// checks one answer: gzip that decodes to the page, with the tag exactly where it belongs.
// QV_BENCH_SECONDS sets each run's length (default 5), QV_BENCH_CONNECTIONS wrk's connections
// (default 4).
// DeflateLevel/<level>/<page> compresses three HTML pages (the 20 KB page above, a 90 KB product
// listing, a 50 KB article) as the gzip stage does (its window and memory level, 1 KB pieces, one
// stream), at each level: the CPU time per page and the output's size beside level 6's.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BenchRuntime.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/PrivateHttpd.h"
#include "support/ws/ReportReceiver.h"

namespace {

// The tag goes unescaped into a single-quoted shell argument and into httpd's Substitute rule,
// which uses bars as delimiters, so it may hold neither a single quote nor a bar. The same holds
// for kPlace in the Substitute rule.
const std::string kTag = "<script type=\"text/javascript\" src=\"/qvtag.js\"></script>";
// The tag belongs directly before this text. page() writes it once, in the head, and both tagged()
// and the Substitute rule find the place by it.
const std::string kPlace = "<script src=\"/app.js\">";

// The seed is fixed, so each call gives the same bytes. The files httpd serves, the expected
// answers and the deflate input come from separate calls and must agree.
std::string page() {
    static const char* const words[] = {"basket", "order", "price",  "shipping", "account", "search", "delivery",
                                        "review", "stock", "return", "offer",    "brand",   "colour", "size"};
    std::string text =
        "<!DOCTYPE html>\n<html>\n<head>\n<title>Shop</title>\n" + kPlace + "</script>\n</head>\n<body>\n<p>";
    uint32_t state = 12345;
    // The bound leaves room for the end of the page. The loop stops at 20450 bytes or more, the
    // last word adds at most 10 (eight letters and a full stop with newline) and the closing tags
    // add 21, so the page has at most 20449 + 10 + 21 = 20480 bytes.
    while (text.size() < 20 * 1024 - 30) {
        // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus. From
        // 12345 the first state is 3554416254: shifted by 16 it is 54236, which is 0 modulo 14, so
        // the first word is "basket"; shifted by 8 it is 3 modulo 9, so a space follows.
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 14];
        text += (state >> 8) % 9 == 0 ? ".\n" : " ";
    }
    return text + "</p>\n</body>\n</html>\n";
}

// A product listing: one table row per product, its name, number, price and stock.
std::string listing() {
    static const char* const names[] = {"Kettle", "Toaster", "Blender", "Lamp", "Chair", "Desk", "Shelf", "Rug"};
    std::string text = "<!DOCTYPE html>\n<html>\n<head>\n<title>Products</title>\n</head>\n<body>\n<table>\n";
    uint32_t state = 777;
    // The size is tested before a row is added, so rows stay whole and the text passes 90 KB by at
    // most one row and the closing tags.
    while (text.size() < 90 * 1024) {
        state = state * 1103515245u + 12345u;
        text += "<tr class=\"item\"><td><a href=\"/p/" + std::to_string(state % 100000) + "\">" +
                names[(state >> 16) % 8] + " " + std::to_string((state >> 8) % 500) + "</a></td><td>" +
                std::to_string((state >> 4) % 9999) + ".99</td><td>" + std::to_string(state % 40) +
                " in stock</td></tr>\n";
    }
    return text + "</table>\n</body>\n</html>\n";
}

// An article: paragraphs of words from a larger vocabulary, some of them links.
std::string article() {
    static const char* const words[] = {"the",      "market",   "opened", "with",     "prices", "rising",   "after",
                                        "reports",  "that",     "supply", "chains",   "across", "northern", "regions",
                                        "remained", "strained", "while",  "analysts", "expect", "demand",   "to",
                                        "recover",  "slowly",   "during", "autumn",   "months", "ahead",    "of"};
    std::string text = "<!DOCTYPE html>\n<html>\n<head>\n<title>News</title>\n</head>\n<body>\n<article>\n<p>";
    uint32_t state = 4242;
    while (text.size() < 50 * 1024) {
        state = state * 1103515245u + 12345u;
        const char* word = words[(state >> 16) % 28];
        // This test and the one for a paragraph's end read the same bits, and this one comes
        // first: a value divisible by both 23 and 17 gives a link and no paragraph break.
        if ((state >> 8) % 23 == 0) {
            text += std::string("<a href=\"/topic/") + word + "\">" + word + "</a> ";
        } else {
            text += word;
            // A break closes one paragraph and opens the next, so one is open whenever the loop
            // ends, and the closing text after the loop ends it.
            text += (state >> 8) % 17 == 0 ? ".</p>\n<p>" : " ";
        }
    }
    return text + "</p>\n</article>\n</body>\n</html>\n";
}

// The page deflated as the gzip stage does it: gzip framing, its window and memory level, 1 KB
// pieces into 1500-byte blocks; the output's size.
size_t deflatedSize(const std::string& text, int level) {
    z_stream stream{};
    // A window argument of 31 is 15 plus 16: zlib's 32 KB window, with the gzip header and trailer
    // written around the stream. If zlib refuses the settings the size is 0.
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    unsigned char block[1500];
    size_t produced = 0;
    // The loop leaves by the break after the last piece. A 2500-byte text goes in as 1024, 1024
    // and 452 bytes; a 2048-byte text ends with its second piece, with no empty one after it. The
    // "<=" gives an empty text one pass, so that its stream is finished too.
    for (size_t at = 0; at <= text.size(); at += 1024) {
        const bool last = at + 1024 >= text.size();
        // zlib declares its input pointer non-const by default, but deflate only reads through it.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        stream.avail_in = static_cast<uInt>(std::min<size_t>(1024, text.size() - at));
        int rc;
        // A block filled to the end may mean that zlib holds more output, so deflate is called
        // again until it leaves room or ends the stream. Output of 1700 bytes takes two rounds,
        // 1500 and then 200. Each round overwrites the block, as only the size is wanted.
        do {
            stream.next_out = block;
            stream.avail_out = sizeof block;
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            produced += sizeof block - stream.avail_out;
        } while (stream.avail_out == 0 && rc != Z_STREAM_END);
        if (last) break;
    }
    deflateEnd(&stream);
    return produced;
}

void BM_DeflateLevel(benchmark::State& state) {
    // Built once, outside the timed loop. The order is what the benchmark's second argument
    // indexes: 0 the shop page, 1 the listing, 2 the article.
    static const std::string pages[] = {page(), listing(), article()};
    const int level = static_cast<int>(state.range(0));
    const std::string& text = pages[state.range(1)];
    size_t size = 0;
    for (auto _ : state) {
        size = deflatedSize(text, level);
        benchmark::DoNotOptimize(size);
    }
    state.counters["page_bytes"] = static_cast<double>(text.size());
    state.counters["out_bytes"] = static_cast<double>(size);
    // The level 6 size is computed after the timed loop and so costs no measured time. The ratio
    // is above 1 where the level compresses worse than level 6, and exactly 1 at level 6 itself.
    state.counters["vs_level6"] = static_cast<double>(size) / static_cast<double>(deflatedSize(text, 6));
}

// What both Injected and Substitute must deliver. insert() would throw if page() no longer
// contained kPlace.
std::string tagged() {
    std::string text = page();
    return text.insert(text.find(kPlace), kTag);
}

// An unset, non-numeric, zero or negative value gives the fallback. atoi stops at the first
// non-digit, so "10s" counts as 10.
int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The servers behind the three web scenarios: httpd holding the page, and the module peer's front
// end before it. The destructor's body stops the front end first; the members then go in reverse
// order, so httpd and the scratch directory outlive the front end that uses them.
struct Rig {
    testsupport::ScratchDirectory scratch{"qvinjectbench"};
    testsupport::ReportReceiver receiver;
    // Under /sub/ the filter list replaces the one set for "/", with SUBSTITUTE ahead of DEFLATE
    // because it must see plain text. The n flag makes the pattern a fixed string, so the dot in
    // kPlace is not a wildcard.
    testsupport::PrivateHttpd httpd{{"env", "deflate", "substitute"},
                                    "<Location \"/\">\nForceType \"text/html; charset=utf-8\"\n"
                                    "SetEnv force-gzip 1\nSetOutputFilter DEFLATE\n</Location>\n"
                                    "<Location \"/sub/\">\nSetOutputFilter SUBSTITUTE;DEFLATE\n"
                                    "Substitute 's|" +
                                        kPlace + "|" + kTag + kPlace + "|nq'\n</Location>\n",
                                    4};
    apr_pool_t* pool = nullptr;
    apr_proc_t front{};
    // Tells that the child was started, not that it came up, so the destructor also stops a front
    // end whose port file did not appear in time.
    bool frontRunning = false;
    std::string port;
    // Empty while nothing has gone wrong; scenario() reads it to decide whether to run at all.
    std::string failure;

    Rig() { apr_pool_create(&pool, nullptr); }
    ~Rig() {
        if (frontRunning) {
            testsupport::writeWholeFile(scratch.file("front.release"), "");
            testsupport::stopChild(&front);
        }
        apr_pool_destroy(pool);
    }

    bool start() {
        // The same bytes lie under both paths, so the two requests differ in httpd only by the
        // filters their location sets.
        if (!httpd.putFile("docs/page.html", page()) || !httpd.putFile("docs/sub/page.html", page()) || !httpd.start())
            return fail("httpd did not come up: " + httpd.errorLog());
        const std::string agent = scratch.file("agent");
        // mkdir makes one level at a time, so the agent directory itself, the empty suffix, has to
        // come first.
        for (const char* directory : {"", "/lib", "/conf"}) mkdir((agent + directory).c_str(), 0755);
        testsupport::writeWholeFile(agent + "/conf/qvwsagent.ini",
                                    "name=site1\nport=" + std::to_string(receiver.port()) + "\nloglevel=warning\n");
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, "capture", agent + "/conf/quorVanelWebServerSharedMemory",
                                   "4194304", "77", "81234abcd", "4660"},
                                  {});
        if (published.exitStatus != 0) return fail("segment: " + published.output);
        // Body fragments as a server hands them over.
        const std::string command = std::string("exec '") + QV_MODULE_PEER + "' front '" + agent + "' 8 81234abcd " +
                                    std::to_string(httpd.port()) + " '" + scratch.file("front.port") + "' '" +
                                    scratch.file("front.release") + "' 3600 '" + kTag + "' 8000 > '" +
                                    scratch.file("front.log") + "' 2>&1";
        frontRunning = testsupport::startShell(&front, command, pool);
        if (!frontRunning ||
            !testsupport::eventually([&] { return !testsupport::readWholeFile(scratch.file("front.port")).empty(); }))
            return fail("the front end did not come up: " + testsupport::readWholeFile(scratch.file("front.log")));
        // The text goes into the URLs as it stands, between the host and the path, so the file
        // must hold the port's digits alone.
        port = testsupport::readWholeFile(scratch.file("front.port"));
        return true;
    }
    bool fail(const std::string& why) {
        failure = why;
        return false;
    }
    // curl and wrk both take these arguments, so the checked request and the measured ones carry
    // the same headers.
    std::vector<std::string> headers(bool untouched) const {
        std::vector<std::string> list = {"-H", "Accept-Encoding: gzip"};
        if (untouched) list.insert(list.end(), {"-H", "X-Front-Setup: untouched"});
        return list;
    }
};

// Started by the first scenario, stopped at exit.
Rig* rig() {
    static Rig shared;
    // Runs once per process. A failed start is not retried: its reason stays in the rig and each
    // web scenario skips with it. BM_DeflateLevel does not call rig(), so running it alone starts
    // no server.
    static const bool started = shared.start();
    (void)started;
    return &shared;
}

// One answer, decoded by zlib: what the page must be.
bool checkOne(const std::string& path, bool untouched, const std::string& expected, std::string& why) {
    Rig& r = *rig();
    const std::string body = r.scratch.file("check.body");
    // Without --compressed curl stores the body still gzipped, which the decoding below relies on.
    // Without -f an HTTP error status does not make curl fail, so an error page is caught by the
    // decoding or the comparison.
    std::vector<std::string> command = {"/usr/bin/env", "curl", "-s", "-S", "--max-time", "30", "-o", body};
    for (const std::string& header : r.headers(untouched)) command.push_back(header);
    command.push_back("http://127.0.0.1:" + r.port + path);
    const testsupport::ChildResult fetched = testsupport::runChild(command, {});
    std::string plain;
    if (fetched.exitStatus != 0) {
        why = "curl: " + fetched.output;
    } else if (!testsupport::decompressBody(testsupport::readWholeFile(body), true, plain)) {
        why = "the answer is not one gzip stream";
    } else if (plain != expected) {
        why = "the answer is not the expected page";
    }
    // Success is read from the reason, so the caller must pass in an empty string.
    return why.empty();
}

struct WrkResult {
    double requests = 0;
    double seconds = 0;
    double failed = 0;
};

// The first capture group of the first match, or 0 without one. wrk leaves out its error lines
// when there is nothing to report, so a missing line rightly counts as no failures.
double number(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return 0;
    return std::strtod(match[1].str().c_str(), nullptr);
}

bool runWrk(const std::string& path, bool untouched, WrkResult& result, std::string& why) {
    Rig& r = *rig();
    std::vector<std::string> command = {"/usr/bin/env", "wrk", "-t1",
                                        "-c" + std::to_string(setting("QV_BENCH_CONNECTIONS", 4)),
                                        "-d" + std::to_string(setting("QV_BENCH_SECONDS", 5)) + "s"};
    for (const std::string& header : r.headers(untouched)) command.push_back(header);
    command.push_back("http://127.0.0.1:" + r.port + path);
    const testsupport::ChildResult run = testsupport::runChild(command, {}, "", 600);
    if (run.exitStatus != 0) {
        why = "wrk: " + run.output;
        return false;
    }
    result.requests = number(run.output, "([0-9]+) requests in");
    result.seconds = number(run.output, "requests in ([0-9.]+)s");
    result.failed = number(run.output, "Non-2xx or 3xx responses: ([0-9]+)");
    // wrk lists socket errors by kind on one line: "connect 0, read 3, write 0, timeout 2" adds 5
    // to the non-2xx answers.
    for (const char* kind : {"connect", "read", "write", "timeout"}) {
        result.failed += number(run.output, std::string(kind) + " ([0-9]+)");
    }
    // scenario() divides by both figures, so a run without them is refused here.
    if (result.requests <= 0 || result.seconds <= 0) {
        why = "no requests counted: " + run.output;
        return false;
    }
    return true;
}

void scenario(benchmark::State& state, const std::string& path, bool untouched, const std::string& expected) {
    Rig& r = *rig();
    if (!r.failure.empty()) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    std::string why;
    // Checked before anything is measured, so that no figures are reported for a wrong page, and
    // the check's own CPU time stays out of them.
    if (!checkOne(path, untouched, expected, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    WrkResult result;
    double frontCpu = 0;
    double httpdCpu = 0;
    for (auto _ : state) {
        // Both readings are totals since the processes began, so the run's share is the
        // difference. The front end is read as one process, httpd as its whole session, as its
        // children do the work.
        const double frontBefore = testsupport::processCpuSeconds(static_cast<int>(r.front.pid));
        const double httpdBefore = testsupport::sessionCpuSeconds(r.httpd.pid());
        if (!runWrk(path, untouched, result, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        frontCpu = testsupport::processCpuSeconds(static_cast<int>(r.front.pid)) - frontBefore;
        httpdCpu = testsupport::sessionCpuSeconds(r.httpd.pid()) - httpdBefore;
        // Reports wrk's own duration as the iteration's time, leaving out the start of the process
        // and the parsing of its output.
        state.SetIterationTime(result.seconds);
    }
    state.counters["requests_per_s"] = result.requests / result.seconds;
    // CPU seconds to microseconds per request: 2 s over 100000 requests is 20. wrk's own CPU time
    // is in none of these counters.
    state.counters["front_cpu_us_per_req"] = frontCpu * 1e6 / result.requests;
    state.counters["httpd_cpu_us_per_req"] = httpdCpu * 1e6 / result.requests;
    state.counters["cpu_us_per_req"] = (frontCpu + httpdCpu) * 1e6 / result.requests;
    state.counters["requests"] = result.requests;
    state.counters["failed"] = result.failed;
}

void BM_Untouched(benchmark::State& state) { scenario(state, "/page.html", true, page()); }
void BM_Injected(benchmark::State& state) { scenario(state, "/page.html", false, tagged()); }
// The front end passes this one through, hence true, while the expected page is the tagged one,
// because httpd has already inserted the text.
void BM_Substitute(benchmark::State& state) { scenario(state, "/sub/page.html", true, tagged()); }

BENCHMARK(BM_DeflateLevel)->ArgsProduct({{1, 2, 3, 4, 5, 6}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
// One iteration is one whole wrk run, whose length wrk is told; without the fixed count the
// library could repeat it to fill its own minimum time.
BENCHMARK(BM_Untouched)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Injected)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Substitute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
