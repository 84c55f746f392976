// ctest-labels: threads
// The gzip stage's zlib streams are kept by the process between responses: responses run at once
// on several threads, each started on one thread and finished on another after the first has
// ended, still decode to their page with the insertion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StageProbe.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"

namespace {

using filtertest::StageProbe;
using technology::ws::filter::GzipFilterWrapper;

// Four threads with twelve responses each make 48 responses per round, and 144 over the three
// rounds.
constexpr int kThreads = 4;
constexpr int kResponses = 12;
const std::string kTag = "<script src=\"/tag.js\"></script>";

// The number changes both the count of rows and their content, so data that strays from one
// response into another shows up as a wrong page. Number 2 gives 302 rows counting 0, 2, 4 and so
// on.
std::string pageOf(int number) {
    std::string page = "<html><head><title>" + std::to_string(number) + "</title></head><body>";
    for (int i = 0; i < 300 + number; ++i) page += "<p>row " + std::to_string(i * number) + "</p>\n";
    return page + "</body></html>";
}

// The stage points at the probe with a plain pointer. Moving a Response moves only the owning
// pointers, so that address stays valid, and because stage is declared after probe it is destroyed
// first.
struct Response {
    std::string page;
    bool isGzip = true;
    std::string body;
    std::unique_ptr<StageProbe> probe;
    std::unique_ptr<GzipFilterWrapper> stage;
    std::string sent;
};

// The range runs from from up to, but not including, to. Calls must follow the order of the body,
// since the output is appended to sent.
void runFragment(Response& response, size_t from, size_t to, bool last) {
    testsupport::MemoryFragment fragment(response.body.substr(from, to - from), last);
    response.stage->process(&fragment);
    response.sent += fragment.data();
}

// Each thread of a phase works on its own responses at the same time as the others.
template <typename Work>
void inThreads(Work work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    // Joining here keeps the phases apart: the threads of one phase have ended before the next
    // phase reads what they stored.
    for (std::thread& thread : threads) thread.join();
}

TEST(GzipStreamThreads, ResponsesMovingBetweenThreadsDecodeToTheirPages) {
    // Each thread fills only its own slot and the outer vector keeps its size, so no lock is
    // needed.
    std::vector<std::vector<Response>> started(kThreads);
    for (int round = 0; round < 3; ++round) {
        inThreads([&](int t) {
            started[t].clear();
            for (int i = 0; i < kResponses; ++i) {
                Response response;
                response.page = pageOf(t * kResponses + i + round);
                // In round 0 the responses 0, 3, 6 and 9 are raw deflate and the other eight gzip.
                // The round shifts the pattern, so both formats are in use side by side.
                response.isGzip = (i + round) % 3 != 0;
                response.body = testsupport::compressBody(response.page, response.isGzip);
                response.probe =
                    std::make_unique<StageProbe>([](technology::ws::filter::DataFragment& fragment, int pass) {
                        // Only the first pass inserts, so the tag stands once in front of the page
                        // although the body comes in two fragments.
                        if (pass == 0) fragment.insertAt(0, util::String(kTag.c_str()));
                    });
                response.stage = std::make_unique<GzipFilterWrapper>(nullptr, response.isGzip, true, true);
                response.stage->next = response.probe.get();
                runFragment(response, 0, response.body.size() / 2, false);
                started[t].push_back(std::move(response));
            }
        });
        inThreads([&](int t) {
            // Thread 0 takes the list of slot 1 and thread 3 that of slot 0, so each list still
            // has exactly one thread working on it.
            for (Response& response : started[(t + 1) % kThreads]) {
                runFragment(response, response.body.size() / 2, response.body.size(), true);
                // The stage ends on the finishing thread, inside the phase, while other threads
                // are still working with theirs.
                response.stage.reset();
            }
        });
        for (const std::vector<Response>& responses : started) {
            for (const Response& response : responses) {
                std::string plain;
                ASSERT_TRUE(testsupport::decompressBody(response.sent, response.isGzip, plain)) << round;
                EXPECT_EQ(plain, kTag + response.page) << round;
            }
        }
    }
}

}  // namespace
