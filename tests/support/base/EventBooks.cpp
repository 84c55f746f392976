#include "support/base/EventBooks.h"

#include <regex>
#include <sstream>

namespace testsupport {

namespace {

const char* const TRANSACTION_EVENTS[] = {"StartRootPath", "MethodEntry", "MethodExit", "EndPath"};
const int TRANSACTION_TYPES[] = {38, 1, 2, 40};
// Compared with the raw JSON text of the field, which keeps a string's quotes, so only a bare
// number matches.
const char* const EVENT_CHANNEL = "102";

bool isTransactionType(int type) {
    for (int t : TRANSACTION_TYPES) {
        if (t == type) return true;
    }
    return false;
}

int64_t number(const std::string& line, const char* key) {
    const std::string value = CollectorStandIn::field(line, key);
    return value.empty() ? 0 : std::stoll(value);
}

// The records of one name in an eventCounts frame ({"events": {"Name": n, ...}}).
int64_t eventsIn(const std::string& countsFrame, const char* name) {
    // The quotes and colon keep a name from matching inside a longer one. stoll stops at the first
    // character after the digits, so "EndPath": 12, gives 12.
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = countsFrame.find(key);
    return at != std::string::npos ? std::stoll(countsFrame.substr(at + key.size())) : 0;
}

// Sum of the transaction events in an eventCounts frame.
int64_t transactionEventsIn(const std::string& countsFrame) {
    int64_t total = 0;
    for (const char* name : TRANSACTION_EVENTS) total += eventsIn(countsFrame, name);
    return total;
}

}  // namespace

std::string EventBooks::describe() const {
    std::ostringstream text;
    // The bracketed figures are not three summands: the last is subtracted. Pings 10, warning 4
    // and others 3 give dropped 11.
    text << "received " << received << ", dropped " << dropped() << " (pings " << pingDiscarded << ", warning "
         << unreportedEvents << ", not transaction events " << otherDropped << "), skipped paths " << skippedPaths();
    return text.str();
}

int64_t receivedEvents(const CollectorStandIn& standIn, const char* name) {
    int64_t total = 0;
    for (const std::string& f : standIn.frames("eventCounts")) {
        if (CollectorStandIn::field(f, "channel") == EVENT_CHANNEL) total += eventsIn(f, name);
    }
    return total;
}

bool eventConnectionEnded(const CollectorStandIn& standIn) {
    for (const std::string& f : standIn.frames("eventCounts")) {
        if (CollectorStandIn::field(f, "channel") == EVENT_CHANNEL) return true;
    }
    return false;
}

EventBooks readEventBooks(const CollectorStandIn* standIn, const std::string& log) {
    EventBooks books;
    if (standIn != nullptr) {
        for (const std::string& f : standIn->frames("eventCounts")) {
            if (CollectorStandIn::field(f, "channel") != EVENT_CHANNEL) continue;
            books.received += transactionEventsIn(f);
            books.withoutStart += number(f, "pathsWithoutStart");
            books.withoutEnd += number(f, "pathsWithoutEnd");
        }
        for (const std::string& ping : standIn->frames("event", "Ping")) {
            books.pingDiscarded += number(ping, "discardedEvents");
            books.pingSkipped += number(ping, "skippedChainletEvents");
        }
    }
    std::smatch m;
    const std::regex undelivered(
        "shut-down could not deliver everything: (\\d+) events still queued, (\\d+) events dropped since the last "
        "ping that reached the collector, (\\d+) paths skipped");
    if (std::regex_search(log, m, undelivered)) {
        books.warned = true;
        // Queued and dropped events both count as lost: 5 queued and 7 dropped give 12.
        books.unreportedEvents = std::stoll(m[1]) + std::stoll(m[2]);
        books.unreportedPaths = std::stoll(m[3]);
    }
    const std::regex byType("dropped events by type \\(type:count\\): ([0-9:, ]+)");
    if (std::regex_search(log, m, byType)) {
        // A copy, because the iterator below refers to the string it walks, which must outlive it.
        const std::string list = m[1];
        const std::regex item("(\\d+):(\\d+)");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
            // With "38:2, 7:5" only the 5 is added, since 38 is a transaction type; dropped()
            // later takes it off the total.
            if (!isTransactionType(std::stoi((*it)[1]))) books.otherDropped += std::stoll((*it)[2]);
        }
    }
    return books;
}

}  // namespace testsupport
