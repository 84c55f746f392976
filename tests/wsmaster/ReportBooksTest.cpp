#include "wsmaster/ReportBooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using agent::wsmaster::ReportBooks;
using Process = ReportBooks::Process;

constexpr uint32_t SOCKET = 40001;

// A first registration at this master: what the process sent that neither earlier masters
// booked nor this one handled before it is counted, once.
TEST(ReportBooks, AFirstRegistrationCountsWhatNoMasterHandled) {
    const struct {
        const char* name;
        bool bookedBeforeKnown;
        uint32_t bookedBefore;
        uint64_t handledBefore;  // this master's, held ones included
        uint64_t sent;
        uint64_t unbooked;
    } cases[] = {
        {"every entry handled here", true, 0, 5, 5, 0},
        {"a killed master's queue", true, 100, 0, 130, 30},
        {"entries handled before the registration", true, 100, 10, 130, 20},
        {"without a slot nothing is known", false, 0, 0, 50, 0},
        {"booked counts past 2^32", true, 0xFFFFFFF0u, 0, 0x100000010ull, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportBooks books;
        for (uint64_t i = 0; i < c.handledBefore; ++i) books.noteEntry(SOCKET);
        books.setCurrentSource(SOCKET);
        EXPECT_EQ(c.unbooked, books.registration(Process{7, 8, 3}, c.sent, c.bookedBeforeKnown, c.bookedBefore));
        EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, c.sent, c.bookedBeforeKnown, c.bookedBefore))
            << "taken once";
    }
}

// Later registrations of the same process count only what went missing between them (a datagram
// the socket dropped); a new process on a port a gone one had starts from its own books.
TEST(ReportBooks, LaterRegistrationsCountOnlyWhatWentMissingSince) {
    ReportBooks books;
    books.setCurrentSource(SOCKET);
    EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 0, true, 0));
    for (int i = 0; i < 4; ++i) books.noteEntry(SOCKET);
    books.noteEntry(SOCKET + 1);
    EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 4, true, 0));
    for (int i = 0; i < 2; ++i) books.noteEntry(SOCKET);
    EXPECT_EQ(1u, books.registration(Process{7, 8, 3}, 7, true, 0)) << "one of three lost on the way";
    books.noteEntry(SOCKET);
    EXPECT_EQ(2u, books.registration(Process{9, 1, 4}, 2, true, 0)) << "the gone process's entries are not its";

    // Without a slot the first registration takes what was sent as booked, this master's entries
    // among them, and the later ones count what went missing since.
    books.setCurrentSource(SOCKET + 2);
    for (int i = 0; i < 3; ++i) books.noteEntry(SOCKET + 2);
    EXPECT_EQ(0u, books.registration(Process{5, 1, -1}, 10, false, 0));
    for (int i = 0; i < 4; ++i) books.noteEntry(SOCKET + 2);
    EXPECT_EQ(1u, books.registration(Process{5, 1, -1}, 15, false, 0)) << "one of five lost on the way";
}

// A ping can take the skipped paths of a registration while they are being counted, before their
// mark is set: they are booked as soon as it is, not only with the next ping (a master killed in
// between would leave them to be counted again).
TEST(ReportBooks, CountsThatAPingTookBeforeTheirMarkAreBookedAtOnce) {
    std::vector<uint32_t> written;
    ReportBooks books([&](const Process&, uint32_t booked) { written.push_back(booked); });
    books.setCurrentSource(SOCKET);
    EXPECT_EQ(6u, books.registration(Process{7, 8, 3}, 6, true, 0));
    books.onPingsWriting(6);
    books.markCounted(6);
    EXPECT_EQ((std::vector<uint32_t>{0, 6}), written);
    // A mark beyond the pings written waits for them.
    books.noteEntry(SOCKET);
    EXPECT_EQ(2u, books.registration(Process{7, 8, 3}, 9, true, 0));
    books.markCounted(8);
    EXPECT_EQ(7u, written.back());
    books.onPingsWriting(8);
    EXPECT_EQ(9u, written.back());
}

// A held entry that waited too long for its process's registration is counted as a skipped path
// by this master, and booked only once a ping that carries that count is about to be written: a
// master killed before leaves it to the next one, which counts it then; either way it is counted
// once. One without a ping to wait for is booked at once.
TEST(ReportBooks, AHeldEntryCountedForWaitingTooLongIsBookedOnceAPingCarriesIt) {
    const struct {
        const char* name;
        bool pinged;           // a ping carrying the count was written before the kill
        uint64_t countedNext;  // by the next master
    } cases[] = {
        {"a ping carried it before the kill", true, 0},
        {"killed before a ping carried it", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t slot = 0;
        ReportBooks books([&](const Process&, uint32_t booked) { slot = booked; });
        books.noteHeld(SOCKET);
        books.noteHeld(SOCKET);
        books.heldCounted(SOCKET, 9);
        books.heldCounted(SOCKET, 0);
        books.setCurrentSource(SOCKET);
        EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 2, true, 0)) << "both are this master's";
        EXPECT_EQ(1u, slot) << "the one without a ping to wait for";
        books.onPingsWriting(8);
        EXPECT_EQ(1u, slot) << "a ping short of its count";
        if (c.pinged) books.onPingsWriting(9);
        ReportBooks next;
        next.setCurrentSource(SOCKET);
        EXPECT_EQ(c.countedNext, next.registration(Process{7, 8, 3}, 2, true, slot));
    }
}

// Held entries of a process whose registration never reaches this master (lost, or no answer
// for longer than the hold) are counted as skipped paths when they expire and booked in the slot
// of their port's owner once a ping carries them: the master that its registration reaches later,
// this one or the next after a kill, counts them no more; counted and booked once either way.
TEST(ReportBooks, HeldEntriesOfAProcessThatNeverRegisteredAreBookedInTheSlotOfTheirPort) {
    const struct {
        const char* name;
        bool pinged;           // a ping carrying their count was written
        bool sameMaster;       // the registration reaches this master, else the next one
        uint64_t countedLater;  // at that registration
    } cases[] = {
        {"the next master, after the ping", true, false, 0},
        {"the next master, killed before the ping", false, false, 3},
        {"this master, after the ping", true, true, 0},
        {"this master, before the ping", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Process owner{7, 8, static_cast<int32_t>(SOCKET)};
        uint32_t slot = 10;  // what earlier masters booked for it
        const auto writer = [&](const Process& process, uint32_t booked) {
            if (process == owner) slot = booked;
        };
        const auto owners = [&](uint32_t source, Process& process, uint32_t& booked) {
            if (source != SOCKET) return false;
            process = owner;
            booked = slot;
            return true;
        };
        ReportBooks books(writer);
        books.setOwner(owners);
        for (int i = 0; i < 3; ++i) books.noteHeld(SOCKET);
        books.noteHeld(SOCKET + 1);
        for (int i = 0; i < 3; ++i) books.heldCounted(SOCKET, 5);
        books.heldCounted(SOCKET + 1, 5);
        EXPECT_EQ(10u, slot) << "not before a ping carries them";
        if (c.pinged) {
            books.onPingsWriting(5);
            EXPECT_EQ(13u, slot);
        }
        const uint64_t sent = 13 + 2;  // two more lost on the way
        if (c.sameMaster) {
            books.setCurrentSource(SOCKET);
            EXPECT_EQ(2u + c.countedLater, books.registration(owner, sent, true, slot));
            books.markCounted(0);
            books.onPingsWriting(5);
            EXPECT_EQ(15u, slot) << "booked up to what it sent";
            continue;
        }
        ReportBooks next(writer);
        next.setCurrentSource(SOCKET);
        EXPECT_EQ(2u + c.countedLater, next.registration(owner, sent, true, slot));
        EXPECT_EQ(0u, next.registration(owner, sent, true, slot)) << "taken once";
    }
}

// The books go into the process's slot as they change: with every entry handed over, and the
// entries counted at a registration once a ping that carries their count is about to be written;
// a source without a registration writes nothing.
TEST(ReportBooks, BooksAreWrittenAsEntriesAreHandedOverAndTheirCountsPinged) {
    std::vector<std::pair<uint32_t, uint32_t>> written;  // pid, booked
    ReportBooks books([&](const Process& process, uint32_t booked) { written.emplace_back(process.pid, booked); });
    books.noteEntry(SOCKET);
    EXPECT_TRUE(written.empty()) << "no process known on the socket yet";
    books.setCurrentSource(SOCKET);
    EXPECT_EQ(9u, books.registration(Process{7, 8, 3}, 10, true, 0));
    books.markCounted(5);
    books.noteEntry(SOCKET);
    books.noteEntry(SOCKET + 1);
    books.onPingsWriting(4);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {7, 2}}), written);
    books.onPingsWriting(5);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {7, 2}, {7, 11}}), written);
    // Counted entries without a mark (no event sender took them) wait for the next master.
    EXPECT_EQ(3u, books.registration(Process{7, 8, 3}, 14, true, 0));
    books.onPingsWriting(UINT64_MAX - 1);
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{7, 11}), written.back());
}

// The report thread's commit marks as a test sets them: one lane, its records so far.
struct Marks {
    uint64_t lane = 3;
    uint64_t records = 0;
    ReportBooks::CommitMark function() {
        return [this](uint64_t& laneOut, uint64_t& recordsOut) {
            laneOut = lane;
            recordsOut = records;
            return true;
        };
    }
};

// Books over the marks, with process 7 registered on SOCKET before anything was sent; what they
// write into its slot, in order.
class MarkedBooks : public ::testing::Test {
protected:
    void SetUp() override {
        books.setCommitMarks(marks.function());
        books.setCurrentSource(SOCKET);
        EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 0, true, 0));
    }
    std::vector<uint32_t> written;
    ReportBooks books{[this](const Process&, uint32_t booked) { written.push_back(booked); }};
    Marks marks;
};

// With the event sender's marks an entry is booked once its lane is written up to the records
// committed when it was handed over; held ones count for the registration, but are booked only
// once parsed (or counted) and written.
TEST_F(MarkedBooks, EntriesAreBookedOnceTheirEventsAreWritten) {
    marks.records = 2;
    books.noteEntry(SOCKET);
    marks.records = 4;
    books.noteEntry(SOCKET);
    books.noteEntry(SOCKET + 1);
    EXPECT_EQ((std::vector<uint32_t>{0}), written) << "nothing written yet";
    books.onLaneWriting(4, 9);
    books.onLaneWriting(3, 3);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), written) << "another lane's writes and the second's records wait";
    books.onLaneWriting(3, 4);
    EXPECT_EQ(2u, written.back());
    marks.records = 4;
    books.noteEntry(SOCKET);
    EXPECT_EQ(3u, written.back()) << "its lane already written that far";

    books.noteHeld(SOCKET);
    books.noteHeld(SOCKET);
    EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 5, true, 0)) << "the held ones are this master's";
    EXPECT_EQ(3u, written.back());
    marks.records = 6;
    books.heldHandled(SOCKET);
    books.heldHandled(SOCKET);
    books.heldHandled(SOCKET);  // none held any more
    books.onLaneWriting(3, 6);
    EXPECT_EQ(5u, written.back());
    EXPECT_EQ(1u, books.registration(Process{7, 8, 3}, 6, true, 0)) << "the one no master handled";
}

// A master that runs far behind (the held reports of its first registrations) hands over more
// entries than the books' least bound before the sender writes them: with the sender's capacity
// none is booked before its write, so that a master killed meanwhile leaves them to the next one.
TEST(ReportBooks, EntriesBeyondTheLeastBoundWaitForTheirWriteWithTheSendersCapacity) {
    const struct {
        const char* name;
        size_t capacity;
        uint32_t bookedEarly;
    } cases[] = {
        {"the sender's capacity", 2 * ReportBooks::MAX_UNWRITTEN, 0},
        {"no capacity told", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> written;
        ReportBooks books([&](const Process&, uint32_t booked) { written.push_back(booked); });
        Marks marks;
        books.setCommitMarks(marks.function(), c.capacity);
        books.setCurrentSource(SOCKET);
        EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 0, true, 0));
        const uint32_t entries = static_cast<uint32_t>(ReportBooks::MAX_UNWRITTEN) + 1;
        for (uint32_t i = 0; i < entries; ++i) {
            marks.records = 4 * (i + 1);
            books.noteEntry(SOCKET);
        }
        EXPECT_EQ(c.bookedEarly, written.back());
        books.onLaneWriting(3, marks.records);
        EXPECT_EQ(entries, written.back());
    }
}

// An entry's path is at the collector once its start is, also when a kill leaves the start
// without its method entry: a write that takes the start books the entry (before it is made), also
// while the report thread still commits the rest or when the rest goes with a later write, and
// noting the entry afterwards books nothing more.
TEST_F(MarkedBooks, AWriteThatTakesAnEntrysPathStartBooksIt) {
    marks.records = 5;
    books.beginEntry(SOCKET);
    books.onLaneWriting(3, 5);
    EXPECT_EQ((std::vector<uint32_t>{0}), written) << "the records before it";
    books.onLaneWriting(3, 6);
    EXPECT_EQ(1u, written.back()) << "its start alone in the write";
    books.onLaneWriting(3, 7);
    marks.records = 8;
    books.noteEntry(SOCKET);
    books.onLaneWriting(3, 8);
    EXPECT_EQ(1u, written.back()) << "booked once";

    // Noted before any write: the writes of the records after its start are not waited for.
    books.beginEntry(SOCKET);
    marks.records = 11;
    books.noteEntry(SOCKET);
    books.onLaneWriting(3, 8);
    EXPECT_EQ(1u, written.back());
    books.onLaneWriting(3, 9);
    EXPECT_EQ(2u, written.back());

    books.noteHeld(SOCKET);
    books.beginEntry(SOCKET);
    marks.records = 14;
    books.onLaneWriting(3, 12);
    books.heldHandled(SOCKET);
    EXPECT_EQ(3u, written.back());
    EXPECT_EQ(0u, books.registration(Process{7, 8, 3}, 3, true, 0));
}

// Masters killed one after the other, each at a moment its event sender had written only part of
// what it took over: the next master, reading the slot the killed one left, counts as skipped
// exactly the entries whose events no master wrote, and nothing twice.
TEST(ReportBooks, TheNextMasterCountsExactlyWhatAKilledMasterDidNotWrite) {
    const struct {
        const char* name;
        uint64_t handled;  // by the killed master, its events committed in order
        uint64_t written;  // of those, written when it was killed
        uint64_t held;     // held for the sender's registration, not parsed yet
        uint64_t lost;     // in its socket or queue
    } cases[] = {
        {"every entry written", 40, 40, 0, 0},
        {"a queue and unwritten events", 40, 25, 0, 7},
        {"nothing written", 12, 0, 0, 3},
        {"held entries not parsed", 30, 30, 6, 0},
        {"all at once", 50, 10, 4, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t slot = 0;
        const auto writer = [&](const Process&, uint32_t booked) { slot = booked; };
        uint64_t sent = 0;
        uint64_t counted = 0;
        uint64_t paths = 0;
        for (int master = 0; master < 3; ++master) {
            SCOPED_TRACE(master);
            ReportBooks books(writer);
            Marks marks;
            books.setCommitMarks(marks.function());
            books.setCurrentSource(SOCKET);
            counted += books.registration(Process{7, 8, 3}, sent, true, slot);
            books.onPingsWriting(UINT64_MAX - 1);
            books.markCounted(0);
            for (uint64_t i = 0; i < c.handled; ++i) {
                ++marks.records;
                books.noteEntry(SOCKET);
            }
            books.onLaneWriting(marks.lane, c.written);
            for (uint64_t i = 0; i < c.held; ++i) books.noteHeld(SOCKET);
            sent += c.handled + c.held + c.lost;
            paths += c.written;
        }
        ReportBooks last(writer);
        last.setCurrentSource(SOCKET);
        counted += last.registration(Process{7, 8, 3}, sent, true, slot);
        EXPECT_EQ(sent, paths + counted);
        EXPECT_EQ(0u, last.registration(Process{7, 8, 3}, sent, true, slot)) << "taken once";
    }
}

}  // namespace
