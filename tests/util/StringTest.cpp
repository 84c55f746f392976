// ctest-labels: threads
#include "util/String.h"

#include <apr.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "util/ArrayList.h"
#include "util/Exceptions.h"

// Counts allocations made by the current thread while counting is switched on.
namespace {
// Both variables belong to one thread, so allocations made by other threads do not disturb a count
// and no lock is needed.
thread_local bool countingAllocations = false;
thread_local int allocationCount = 0;
}  // namespace

// The replacement pairs malloc with free throughout; GCC's heuristic cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the allocation function for the whole program, including the standard library's strings
// and vectors. malloc(0) may return null, which would look like exhausted memory here, so a
// request for zero bytes asks for one.
void* operator new(std::size_t size) {
    if (countingAllocations) ++allocationCount;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Goes through the single-object form, so an array allocation is counted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the replaced operator new comes from malloc, so every form of delete has to hand it
// to free. The sized forms ignore the size because free does not need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using util::ArrayList;
using util::String;

// Counts the allocations of the current thread from construction to destruction. The state is
// shared by the thread and reset to 0 at the start, so a nested counter would restart the outer
// count and switch it off when it ends. Use one at a time.
class AllocationCounter {
public:
    AllocationCounter() {
        allocationCount = 0;
        countingAllocations = true;
    }
    ~AllocationCounter() { countingAllocations = false; }
    int count() const { return allocationCount; }
};

// Carries a variable argument list to vformat. The attribute, on a declaration of its own, lets
// the compiler check the arguments against the format as it does for printf.
String formatted(const char* format, ...) __attribute__((__format__(__printf__, 1, 2)));
String formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    String s;
    s.vformat(format, args);
    va_end(args);
    return s;
}

// The bar makes empty pieces visible: a, empty, b, empty gives "a||b|". An empty list and a list
// with one empty String both give an empty text, so tests that care must check the size too.
std::string joined(const ArrayList<String>& list) {
    std::string out;
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += "|";
        out += list.get(i).c_str();
    }
    return out;
}

// --- representation and copy on write ---------------------------------------------------------

TEST(StringTest, EmptyStringsShareOneRepresentationAndAllocateNothing) {
    // Counting runs until the end of the test and would include allocations made by assertions.
    // The numbers that matter are therefore saved in locals at the point of interest.
    AllocationCounter counter;
    String defaulted;
    String fromNull(nullptr);
    String fromEmpty("");
    String fromZeroLength("abc", 0);
    String fromNegativeLength("abc", -3);
    String copied(defaulted);
    String shortened("ab");
    // Up to here "ab" is the only text that needed memory, and it accounts for both allocations:
    // one for the characters and one for the representation.
    int afterShortened = counter.count();
    // This String is not shared when it is emptied, and it is left out of the list below. Only its
    // text is checked, not which representation it ends up with.
    shortened.setLength(0);
    String copyOfShortened(shortened);
    String shared("xy");
    String sharer(shared);
    int beforeEmptying = counter.count();
    sharer.setLength(0);  // a shared String emptied by a modification
    EXPECT_EQ(beforeEmptying, counter.count());
    EXPECT_EQ(2, afterShortened) << "only the two non-empty texts allocate (text and representation)";

    const String* empties[] = {&defaulted, &fromNull, &fromEmpty, &fromZeroLength, &fromNegativeLength,
                               &copied, &sharer};
    for (const String* s : empties) {
        // Equal addresses prove that the Strings use the same empty representation. It reports
        // capacity 0 and reference count 0, so it is recognisable as not being counted.
        EXPECT_EQ(defaulted.c_str(), s->c_str());
        EXPECT_EQ(0, s->getCapacity());
        EXPECT_EQ(0u, s->getReferenceCount());
        EXPECT_EQ(0, s->length());
        EXPECT_TRUE(s->isEmpty());
        EXPECT_TRUE(*s == defaulted);
    }
    EXPECT_STREQ("", shortened.c_str());
    EXPECT_STREQ("xy", shared.c_str());
    // Emptying the sharer must have given its reference back, leaving a single owner.
    EXPECT_EQ(1u, shared.getReferenceCount());
}

// One change applied to a String holding "Hello World", with the text expected afterwards.
struct Modification {
    const char* name;
    std::function<void(String&)> apply;
    const char* expected;
};

// The trim entry first inserts two blanks so that there is something to remove. getBuffer must
// separate the String before it returns, since the write happens later through the raw pointer.
// ensureCapacity leaves the text alone but must still end with characters of its own. appendBytes
// writes the byte 1 as two hexadecimal digits, hence the "01" at the end.
const Modification kModifications[] = {
    {"append String", [](String& s) { s.append(String("!")); }, "Hello World!"},
    {"append text", [](String& s) { s += "!"; }, "Hello World!"},
    {"append character", [](String& s) { s += '!'; }, "Hello World!"},
    {"insert", [](String& s) { s.insert(5, String(",")); }, "Hello, World"},
    {"setLength", [](String& s) { s.setLength(5); }, "Hello"},
    {"clear", [](String& s) { s.clear(); }, ""},
    {"fill", [](String& s) { s.fill('z', 3); }, "zzz"},
    {"replace", [](String& s) { s.replace('o', '0'); }, "Hell0 W0rld"},
    {"replaceAll", [](String& s) { s.replaceAll(String("World"), String("There")); }, "Hello There"},
    {"toLowerCase", [](String& s) { s.toLowerCase(); }, "hello world"},
    {"toUpperCase", [](String& s) { s.toUpperCase(); }, "HELLO WORLD"},
    {"trim", [](String& s) { s.insert(0, String("  ")).trim(); }, "Hello World"},
    {"format", [](String& s) { s.format("%d", 42); }, "42"},
    {"getBuffer", [](String& s) { s.getBuffer()[0] = 'J'; }, "Jello World"},
    {"ensureCapacity", [](String& s) { s.ensureCapacity(100); }, "Hello World"},
    {"appendBytes", [](String& s) { s.appendBytes("\x01", 1, true, nullptr); }, "Hello World01"},
};

TEST(StringTest, ModifyingACopyLeavesTheOriginalUnchanged) {
    for (const Modification& m : kModifications) {
        String original("Hello World");
        String copy(original);
        // Copying only adds a reference. Without this check the test could pass with Strings that
        // copy their characters at once, and would say nothing about copy on write.
        EXPECT_EQ(2u, original.getReferenceCount()) << m.name;
        m.apply(copy);
        EXPECT_STREQ("Hello World", original.c_str()) << m.name;
        EXPECT_EQ(11, original.length()) << m.name;
        EXPECT_STREQ(m.expected, copy.c_str()) << m.name;
        EXPECT_EQ(1u, original.getReferenceCount()) << m.name;
        // The "clear" entry ends with an empty copy, which may sit on the empty representation
        // with reference count 0, so the count of 1 is demanded only where text is left.
        if (!copy.isEmpty()) {
            EXPECT_EQ(1u, copy.getReferenceCount()) << m.name;
        }
        EXPECT_NE(original.c_str(), copy.c_str()) << m.name;
    }
}

TEST(StringTest, GrowthIsExactAndAssignmentShares) {
    String s("abc");
    // The capacity includes the terminating zero: 3 characters need 4, and room for 5 characters
    // gives 6.
    EXPECT_EQ(4, s.getCapacity());
    s.ensureCapacity(5);
    EXPECT_EQ(6, s.getCapacity());
    // "abcde" with its zero fills the 6 exactly, so this append must not reallocate.
    s.append("de");
    EXPECT_EQ(6, s.getCapacity());
    s.ensureCapacity(3);  // large enough already
    EXPECT_EQ(6, s.getCapacity());
    // Shortening keeps the memory, so the capacity stays at 6 although only 2 characters are in
    // use.
    s.setLength(2);
    EXPECT_STREQ("ab", s.c_str());
    EXPECT_EQ(6, s.getCapacity());

    String other;
    other = s;
    EXPECT_EQ(s.c_str(), other.c_str());
    EXPECT_EQ(2u, s.getReferenceCount());
    const String& alias = other;
    // Assignment of a String to itself, written through a reference. If the old text were released
    // before the new one was taken, the characters could be freed while still needed; the count
    // must stay at 2.
    other = alias;
    EXPECT_EQ(2u, s.getReferenceCount());
    // Moving hands the reference over instead of adding one: s and moved now hold the text, and
    // the count is still 2.
    String moved(std::move(other));
    EXPECT_TRUE(other.isEmpty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(2u, s.getReferenceCount());
    // Assigning a new text drops the reference to the old one, so s is alone again.
    moved = String("fresh");
    EXPECT_EQ(1u, s.getReferenceCount());

    String deep = s.deepCopy();
    EXPECT_NE(s.c_str(), deep.c_str());
    EXPECT_STREQ("ab", deep.c_str());
}

// The given length decides, not the first zero byte, so the zero at index 1 is content. The last
// check compares six bytes: five of text, including the appended d, and the terminator.
TEST(StringTest, ConstructionFromBytesKeepsExactLength) {
    const char bytes[] = {'a', 0, 'b', 'c'};
    String s(bytes, 4);
    EXPECT_EQ(4, s.length());
    EXPECT_EQ('c', s.charAt(3));
    EXPECT_EQ(0, s.c_str()[4]);
    String copy(s);
    copy.append("d");
    EXPECT_EQ(5, copy.length());
    EXPECT_EQ(0, std::memcmp("a\0bcd", copy.c_str(), 6));
}

TEST(StringTest, AttachBorrowsWithoutWriting) {
    char text[] = "borrowed";
    String s;
    // attach points the String at the caller's characters without copying, so they have to live as
    // long as a String refers to them. The first change moves the text into memory of the String's
    // own, and the caller's array must never be written.
    s.attach(text);
    EXPECT_TRUE(s.isBorrowed());
    EXPECT_EQ(text, s.c_str());
    EXPECT_EQ(8, s.length());
    String copy(s);
    s.append("!");
    EXPECT_STREQ("borrowed!", s.c_str());
    EXPECT_FALSE(s.isBorrowed());
    EXPECT_STREQ("borrowed", text);
    // The copy was taken while the text was still borrowed, so it too must copy the characters
    // before changing their case.
    copy.toUpperCase();
    EXPECT_STREQ("borrowed", text);
    EXPECT_STREQ("BORROWED", copy.c_str());

    String alone;
    alone.attach(text);
    // Clearing a borrowed String only sets its length to 0. It stays borrowed, and no zero may be
    // written at the start of the caller's text. The append below then has to start from the empty
    // text and copy.
    alone.clear();
    EXPECT_TRUE(alone.isBorrowed());
    EXPECT_EQ(0, alone.length());
    EXPECT_STREQ("borrowed", text);
    alone.append("x");
    EXPECT_STREQ("x", alone.c_str());

    String emptied("abc");
    // A null pointer gives up the old text and returns to the shared empty representation.
    emptied.attach(nullptr);
    EXPECT_EQ(String().c_str(), emptied.c_str());

    String self("self text");
    // The offset 5 skips "self " and leaves "text". Since these characters belong to the String
    // itself, the result is an owned copy and not a borrowed text.
    self.attach(self.c_str() + 5);  // would borrow from its own, released characters
    EXPECT_STREQ("text", self.c_str());
    EXPECT_FALSE(self.isBorrowed());
}

// The argument here is the String itself or points into its characters. An operation that frees,
// moves or overwrites them before it has read the argument would fail, so the source must be kept
// until the result is complete.
TEST(StringTest, SelfReferentialOperations) {
    String s("ab");
    s.append(s);
    EXPECT_STREQ("abab", s.c_str());
    s += s;
    EXPECT_STREQ("abababab", s.c_str());

    String t("xyz");
    t.append(t.c_str() + 1);
    EXPECT_STREQ("xyzyz", t.c_str());

    String u("12");
    // Inserting "12" between 1 and 2 gives 1, 12, 2. The second half has to move without spoiling
    // the text being inserted.
    u.insert(1, u);
    EXPECT_STREQ("1122", u.c_str());

    String f("self");
    f.format("%s and %s", f.c_str(), f.c_str());
    EXPECT_STREQ("self and self", f.c_str());
    String big;
    big.fill('q', 600);
    // 600 characters and two brackets make 602: the opening bracket at index 0, the last q at 600
    // and the closing bracket at 601.
    big.format("<%s>", big.c_str());
    EXPECT_EQ(602, big.length());
    EXPECT_EQ('<', big.charAt(0));
    EXPECT_EQ('q', big.charAt(600));

    String r("aXa");
    // The text is its own search text, so it matches once as a whole and is replaced by "b".
    r.replaceAll(r, String("b"));
    EXPECT_STREQ("b", r.c_str());

    String bytes("AB");
    bytes.appendBytes(bytes.c_str(), 2, true, "-");
    EXPECT_STREQ("AB41-42", bytes.c_str());

    ArrayList<String> list;
    list.add(String("p,q"));
    // split discards the former content of the list, and with it the element being split. The text
    // must be held until the pieces have been cut.
    list.get(0).split(',', false, list);  // splits an element of the target list
    EXPECT_EQ("p|q", joined(list));
}

// Many threads copy, release and modify copies of one shared String; the original never
// changes and every copy sees exactly its own modifications.
TEST(StringTest, CopyOnWriteIsolationAcrossThreads) {
    const String original("shared text that every thread copies");
    const int threads = 8;
    const int rounds = 2000;
    // The workers only count failures in an atomic; the main thread turns the total into one
    // assertion after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&original, &failures, t] {
            for (int i = 0; i < rounds; ++i) {
                String copy(original);
                String second;
                second = copy;
                // Even rounds append a digit and change the case, so the length must grow by
                // exactly one. Odd rounds cut the text to "shared" and replace s, which gives
                // "Shared".
                if (i % 2 == 0) {
                    copy.append(static_cast<char>('0' + t));
                    copy.toUpperCase();
                } else {
                    copy.setLength(6);
                    copy.replace('s', 'S');
                }
                const char* expected = i % 2 == 0 ? nullptr : "Shared";
                if (expected != nullptr && !copy.equals(expected)) failures.fetch_add(1);
                if (expected == nullptr && copy.length() != original.length() + 1) failures.fetch_add(1);
                // second was made from copy before copy was changed. It must still point at the
                // original's characters, which shows that the change separated only the String it
                // was applied to.
                if (!second.equals(original) || second.c_str() != original.c_str()) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_STREQ("shared text that every thread copies", original.c_str());
    // After the join, 8 threads with 2000 rounds each have returned their references. A lost or
    // doubled decrement would leave another number or free the text too early.
    EXPECT_EQ(1u, original.getReferenceCount());
}

// --- comparison -----------------------------------------------------------------------------

struct EqualityCase {
    const char* name;
    const char* left;
    const char* right;
    bool equal;
    bool equalIgnoringCase;
};

// Equal means that the natural order finds no difference and that the lengths match. "a 1" and "a1
// " both have 3 characters and differ only in where the blank stands, so they are equal, while
// "a01" and "a1" differ in length. Do not take equality for identical bytes.
const EqualityCase kEqualityCases[] = {
    {"identical", "abc", "abc", true, true},
    {"blank moved within equal length", "a 1", "a1 ", true, true},
    {"leading zero changes length", "a01", "a1", false, false},
    {"different case", "ABC", "abc", false, true},
    {"different text", "abc", "abd", false, false},
    {"prefix", "abc", "ab", false, false},
    {"both empty", "", "", true, true},
    {"numbers by value, same length", "x10", "x10", true, true},
};

TEST(StringTest, EqualityIsNaturalOrderWithEqualLength) {
    for (const EqualityCase& c : kEqualityCases) {
        String left(c.left);
        String right(c.right);
        EXPECT_EQ(c.equal, left.equals(right)) << c.name;
        EXPECT_EQ(c.equal, left.equals(c.right)) << c.name;
        EXPECT_EQ(c.equal, left == right) << c.name;
        EXPECT_EQ(!c.equal, left != right) << c.name;
        EXPECT_EQ(c.equalIgnoringCase, left.equalsIgnoreCase(right)) << c.name;
        EXPECT_EQ(c.equalIgnoringCase, left.equalsIgnoreCase(c.right)) << c.name;
    }
    String s("abc");
    // The cast picks the overload for plain text. A null pointer equals no text and must not be
    // read.
    EXPECT_FALSE(s.equals(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(s.equalsIgnoreCase(static_cast<const char*>(nullptr)));
}

TEST(StringTest, ComparisonAndPrefixes) {
    // Digits are compared by value, 2 before 10. A comparison byte by byte would put "file10"
    // first, because '1' sorts before '2'.
    EXPECT_LT(String("file2").compareTo(String("file10")), 0);
    EXPECT_GT(String("file10").compareTo(String("file2")), 0);
    EXPECT_EQ(0, String("File2").compareToIgnoreCase(String("file2")));
    EXPECT_LT(String("a").compareTo(String("b")), 0);

    String s("prefix-body-suffix");
    EXPECT_TRUE(s.startsWith(String("prefix")));
    EXPECT_TRUE(s.startsWith("pre"));
    EXPECT_TRUE(s.startsWith(String()));
    EXPECT_FALSE(s.startsWith("Prefix"));
    EXPECT_FALSE(s.startsWith(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(String("pre").startsWith("prefix"));
    EXPECT_TRUE(s.endsWith(String("suffix")));
    EXPECT_FALSE(s.endsWith(String("Suffix")));
    EXPECT_FALSE(String("fix").endsWith(String("suffix")));

    // The whole argument has to be found at the given offset. The text has 18 characters with
    // "body" at 7 and "suffix" at 12. The empty text still matches at 18, the end, while an offset
    // of 19 or -1 is outside and gives false instead of an exception.
    EXPECT_TRUE(s.regionMatches(String("body"), 7));
    EXPECT_TRUE(s.regionMatches("suffix", 12));
    EXPECT_TRUE(s.regionMatches("", 18));
    EXPECT_FALSE(s.regionMatches("suffixes", 12));
    EXPECT_FALSE(s.regionMatches("body", 19));
    EXPECT_FALSE(s.regionMatches("body", -1));
    EXPECT_FALSE(s.regionMatches(static_cast<const char*>(nullptr), 0));
    // The static form compares only the first n characters. "prefix" and "prefab" agree in four,
    // so 3 and 4 match and 5 does not. A text shorter than n, or a negative n, gives false.
    EXPECT_TRUE(String::regionMatches(s, String("prefab"), 3));
    EXPECT_TRUE(String::regionMatches(s, String("prefab"), 4));
    EXPECT_FALSE(String::regionMatches(s, String("prefab"), 5));
    EXPECT_FALSE(String::regionMatches(s, String("pre"), 4));
    EXPECT_FALSE(String::regionMatches(s, s, -1));
}

// --- searching ------------------------------------------------------------------------------

TEST(StringTest, Searching) {
    // The blanks are at 2 and 5 and the length is 8. indexOf includes its start position, so a
    // search from 5 finds 5. lastIndexOf for a character looks only before its position, so 5
    // finds 2 and 0 finds nothing. Starts outside the text and empty search texts give -1.
    String s("ab cd ef");
    struct Case {
        const char* name;
        int32_t actual;
        int32_t expected;
    } cases[] = {
        {"indexOf char", s.indexOf(' '), 2},
        {"indexOf char from", s.indexOf(' ', 3), 5},
        {"indexOf char from at match", s.indexOf(' ', 5), 5},
        {"indexOf char absent", s.indexOf('z'), -1},
        {"indexOf char from negative", s.indexOf('a', -1), -1},
        {"indexOf char from length", s.indexOf('f', 8), -1},
        {"indexOf String", s.indexOf(String("cd")), 3},
        {"indexOf String from", s.indexOf(String("d"), 5), -1},
        {"indexOf String absent", s.indexOf(String("xy")), -1},
        {"indexOf in empty String", String().indexOf(String("a")), -1},
        {"indexOf empty in empty", String().indexOf(String()), -1},
        {"indexOfIgnoreCase", String("Hello WORLD").indexOfIgnoreCase(String("world")), 6},
        {"lastIndexOf char", s.lastIndexOf(' '), 5},
        {"lastIndexOf char before blank", s.lastIndexOf(' ', 5), 2},
        {"lastIndexOf char before start", s.lastIndexOf('a', 0), -1},
        {"lastIndexOf char before length", s.lastIndexOf(' ', 8), -1},
        {"lastIndexOf String", String("abcabc").lastIndexOf(String("bc")), 4},
        {"lastIndexOf String from", String("abcabc").lastIndexOf(String("bc"), 3), 1},
        {"lastIndexOf String from beyond fit", String("abcabc").lastIndexOf(String("bcx"), 5), -1},
        {"lastIndexOf whole", String("abc").lastIndexOf(String("abc")), 0},
        {"lastIndexOf longer", String("ab").lastIndexOf(String("abc")), -1},
        {"lastIndexOf empty", String("ab").lastIndexOf(String()), -1},
    };
    // The calls were made while the table was built, so this loop only compares. The check after
    // it shows that searching left the text alone.
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual) << c.name;
    EXPECT_STREQ("ab cd ef", s.c_str());
}

TEST(StringTest, Substring) {
    String s("abcdef");
    // The begin is included and the end is not: 2 to 5 gives the characters at 2, 3 and 4. A begin
    // equal to the length, 6 here, is valid and gives an empty String; 7 is not.
    EXPECT_STREQ("cde", s.substring(2, 5).c_str());
    EXPECT_STREQ("def", s.substring(3).c_str());
    EXPECT_STREQ("abcdef", s.substring(0).c_str());
    EXPECT_TRUE(s.substring(6).isEmpty());
    EXPECT_TRUE(s.substring(2, 2).isEmpty());
    struct Bounds {
        const char* name;
        int32_t begin;
        int32_t end;
    } bad[] = {{"begin beyond length", 7, 7}, {"end beyond length", 0, 7}, {"negative begin", -1, 2},
               {"negative end", 0, -1},       {"end before begin", 3, 2}};
    for (const Bounds& b : bad) EXPECT_THROW(s.substring(b.begin, b.end), util::OutOfRangeException) << b.name;
    EXPECT_THROW(s.substring(7), util::OutOfRangeException);
}

TEST(StringTest, BoundsViolationsThrow) {
    String s("abc");
    EXPECT_EQ('a', s.charAt(0));
    EXPECT_EQ(0xE9, String("\xE9").charAt(0)) << "bytes read as 0..255";
    EXPECT_EQ('c', s[2]);
    EXPECT_TRUE(s.isValidIndex(2));
    EXPECT_FALSE(s.isValidIndex(3));
    EXPECT_NO_THROW(s.checkIndex(0));
    // Wrapped in functions so that every violation runs in its own try block. setLength and fill
    // must check their argument before they change anything, since the entries share one s and its
    // text is compared at the end.
    const std::function<void()> violations[] = {
        [&] { s.charAt(-1); },    [&] { s.charAt(3); },      [&] { (void)s[3]; },
        [&] { s.checkIndex(3); }, [&] { s.setLength(-1); }, [&] { s.fill('x', -1); },
        [&] { String().charAt(0); },
    };
    for (const auto& v : violations) {
        try {
            v();
            ADD_FAILURE() << "no exception";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ("Out of range", e.what());
        }
    }
    EXPECT_STREQ("abc", s.c_str()) << "a failed modification leaves the String as it was";
}

// --- modification ---------------------------------------------------------------------------

TEST(StringTest, ReplaceAll) {
    // The search goes on behind the inserted text and never looks at it again. "aaa" with a
    // replaced by aa therefore ends at six characters instead of growing for ever, and "abab"
    // becomes "baba" although an "ab" has formed in its middle. An empty search text would match
    // everywhere and is treated as no match.
    struct Case {
        const char* name;
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"replacement contains search", "aaa", "a", "aa", "aaaaaa"},
        {"removal", "abcabc", "b", "", "acac"},
        {"at both ends", "xmidx", "x", "<>", "<>mid<>"},
        {"absent", "abc", "z", "y", "abc"},
        {"empty search replaces nothing", "abc", "", "y", "abc"},
        {"empty text", "", "a", "b", ""},
        {"longer search", "ab", "abc", "x", "ab"},
        {"adjacent matches", "abab", "ab", "ba", "baba"},
        {"separators", "a.b.c", ".", "/", "a/b/c"},
        {"everything removed", "xx", "x", "", ""},
    };
    for (const Case& c : cases) {
        String s(c.text);
        s.replaceAll(String(c.search), String(c.replacement));
        EXPECT_STREQ(c.expected, s.c_str()) << c.name;
        // The stored length is compared separately, because c_str() alone would not show a length
        // left over from a longer text.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.expected)), s.length()) << c.name;
    }
}

TEST(StringTest, TrimCaseAndFill) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    } trims[] = {{"both sides", " \t a b \r\n", "a b"}, {"nothing to trim", "ab", "ab"},
                 {"all white space", "  \t ", ""},       {"empty", "", ""},
                 {"leading only", "  x", "x"},          {"trailing only", "x  ", "x"}};
    for (const Case& c : trims) {
        String s(c.text);
        s.trim();
        EXPECT_STREQ(c.expected, s.c_str()) << c.name;
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.expected)), s.length()) << c.name;
    }
    String mixed("MiXeD 12");
    // The temporary shares its characters with mixed until the conversion separates them; the
    // third check confirms that mixed kept its case.
    EXPECT_STREQ("mixed 12", String(mixed).toLowerCase().c_str());
    EXPECT_STREQ("MIXED 12", String(mixed).toUpperCase().c_str());
    EXPECT_STREQ("MiXeD 12", mixed.c_str());

    String f("abc");
    f.fill('-', 5);
    EXPECT_STREQ("-----", f.c_str());
    f.fill('x', 0);
    EXPECT_TRUE(f.isEmpty());

    String grown("ab");
    grown.ensureCapacity(5);
    // Writing behind the current end needs this order: reserve first, then write, then set the
    // length. The copy alone does not change the length, which is still 2, and setLength(5) is
    // what makes the new characters part of the text.
    std::memcpy(grown.getBuffer() + 2, "cde", 3);
    grown.setLength(5);
    EXPECT_STREQ("abcde", grown.c_str());

    String inserted("ac");
    // Position 3 is the end of "abc", so that insert appends. Positions 9 and -1 are outside the
    // text, and there insert does nothing, unlike charAt or setLength, which throw.
    inserted.insert(1, String("b")).insert(3, String("d")).insert(9, String("never")).insert(-1, String("x"));
    EXPECT_STREQ("abcd", inserted.c_str());
    EXPECT_STREQ("a+b", (String("a") + String("+") + String("b")).c_str());
}

TEST(StringTest, AppendBytes) {
    // The bytes are taken as 0 to 255, so 0xff is 255 and not -1. Both number forms use at least
    // two digits, which turns 7 into "07". The separator stands only between bytes: none follows
    // the "=" or the last one.
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x07};
    struct Case {
        const char* name;
        bool hexadecimal;
        const char* separator;
        const char* expected;
    } cases[] = {{"hexadecimal with separator", true, ":", "0a:ff:00:07"},
                 {"decimal, unsigned", false, " ", "10 255 00 07"},
                 {"no separator", true, nullptr, "0aff0007"}};
    for (const Case& c : cases) {
        String s("=");
        s.appendBytes(bytes, 4, c.hexadecimal, c.separator);
        EXPECT_EQ(std::string("=") + c.expected, s.c_str()) << c.name;
    }
    String unchanged("x");
    unchanged.appendBytes(bytes, 0, true, ":");
    EXPECT_STREQ("x", unchanged.c_str());
}

// The hash is 31 times the hash so far plus the next byte, modulo 2 to the 32nd. For "abc": 97 *
// 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. Bytes from 0x80 count as negative: 0xff is -1, and
// "a\x80" gives 3007 - 128 = 2879, which is 0xB3F. Reading them as unsigned would change the hash
// of non-ASCII text.
TEST(StringTest, HashCodeTakesSignedBytes) {
    EXPECT_EQ(96354u, String("abc").hashCode());
    EXPECT_EQ(0xFFFFFFFFu, String("\xff").hashCode());
    EXPECT_EQ(0xB3Fu, String("a\x80").hashCode());
    EXPECT_EQ(0u, String().hashCode());
}

// --- split, join, wildcards -------------------------------------------------------------------

TEST(StringTest, Split) {
    struct Case {
        const char* name;
        const char* text;
        const char* separators;
        bool trim;
        const char* expected;  // pieces joined by '|'
        // Kept apart from the joined text, which cannot tell no piece from one empty piece. Three
        // separators in "a,,b," make four pieces, and an empty text still makes one.
        uint64_t count;
    } cases[] = {
        {"empty String", "", ",", false, "", 1},
        {"empty pieces and trailing separator", "a,,b,", ",", false, "a||b|", 4},
        {"single piece", "abc", ",", false, "abc", 1},
        {"trimmed", " a , b ", ",", true, "a|b", 2},
        {"untrimmed", " a , b ", ",", false, " a | b ", 2},
        {"several separators", "a;b,c d", ",; ", false, "a|b|c|d", 4},
        {"no separator characters", "a,b", "", false, "a,b", 1},
    };
    for (const Case& c : cases) {
        ArrayList<String> list;
        // An entry from earlier use; split must remove it before it adds its pieces.
        list.add(String("stale"));
        String(c.text).split(c.separators, c.trim, list);
        EXPECT_EQ(c.count, list.size()) << c.name;
        EXPECT_EQ(c.expected, joined(list)) << c.name;
        // With exactly one separator the overload for a single character has to give the same
        // pieces. The second character is looked at only when the first is not the terminator.
        if (c.separators[0] != 0 && c.separators[1] == 0) {
            ArrayList<String> single;
            String(c.text).split(c.separators[0], c.trim, single);
            EXPECT_EQ(c.expected, joined(single)) << c.name << " (character)";
        }
    }
    ArrayList<String> list;
    // Null text counts as empty and null separators as none, which again leaves one empty piece.
    String(nullptr).split(static_cast<const char*>(nullptr), false, list);
    EXPECT_EQ(1u, list.size());
    String original("x,y;z");
    original.split(",;", false, list);
    EXPECT_STREQ("x,y;z", original.c_str());
}

TEST(StringTest, Join) {
    ArrayList<String> list;
    list.add(String("a"));
    list.add(String());
    list.add(String("b"));
    EXPECT_STREQ("a,,b", String::join(list, ',', false).c_str());
    // The last argument leaves out empty elements together with their separator, so "a,,b" becomes
    // "a,b".
    EXPECT_STREQ("a,b", String::join(list, ',', true).c_str());
    ArrayList<String> onlyEmpty;
    onlyEmpty.add(String());
    EXPECT_TRUE(String::join(onlyEmpty, ',', true).isEmpty());
    EXPECT_TRUE(String::join(onlyEmpty, ',', false).isEmpty());
    EXPECT_TRUE(String::join(ArrayList<String>(), ',', false).isEmpty());
}

struct WildcardCase {
    const char* name;
    const char* text;
    const char* pattern;
    bool ignoreCase;
    // When set, the pattern may match anywhere in the text; otherwise it must cover the whole
    // text.
    bool contains;
    bool matches;
};

// A star stands for any number of characters, including none, and a question mark for exactly one.
// In the backtracking case "aXbXbc" against "a*bc", the b at index 2 is followed by X and not c.
// The match must go back and let the star take "XbX", so that "bc" falls on the last two
// characters.
const WildcardCase kWildcardCases[] = {
    {"empty pattern, empty text", "", "", false, false, true},
    {"empty pattern, text", "a", "", false, false, false},
    {"star matches everything", "anything at all", "*", false, false, true},
    {"star matches empty", "", "*", false, false, true},
    {"three ? match three characters", "abc", "???", false, false, true},
    {"three ? against two", "ab", "???", false, false, false},
    {"three ? against four", "abcd", "???", false, false, false},
    {"contains", "abc", "b", false, true, true},
    {"contains absent", "abc", "d", false, true, false},
    {"without contains the whole text", "abc", "b", false, false, false},
    {"ignore case prefix", "abc", "A*", true, false, true},
    {"case matters", "abc", "A*", false, false, false},
    {"star in the middle", "abXYZcd", "ab*cd", false, false, true},
    {"backtracking", "aXbXbc", "a*bc", false, false, true},
    {"star then ?", "abc", "*?c", false, false, true},
    {"trailing text unmatched", "abcd", "a*c", false, false, false},
    {"several stars", "one.two.three", "*.*.*", false, false, true},
    {"literal mismatch", "abc", "abd", false, false, false},
    {"pattern longer", "ab", "abc*", false, false, false},
};

TEST(StringTest, MatchesWildcard) {
    for (const WildcardCase& c : kWildcardCases) {
        EXPECT_EQ(c.matches, String(c.text).matchesWildcard(String(c.pattern), c.ignoreCase, c.contains)) << c.name;
        EXPECT_EQ(c.matches, String::matchesWildcard(c.text, c.pattern, c.ignoreCase, c.contains)) << c.name;
    }
    // A null text matches nothing, not even a lone star, which does match the empty text.
    EXPECT_FALSE(String::matchesWildcard(nullptr, "*", false, false));
}

// --- formatting and parsing -----------------------------------------------------------------

TEST(StringTest, FormatBeyondFirstReservation) {
    // The lengths lie just below, at and just above 512, with the empty text and a long one added.
    // The E at the end shows whether the last character survives when the text has to be formatted
    // again with more room.
    for (int length : {0, 511, 512, 513, 514, 2000}) {
        std::string text(static_cast<size_t>(length), 'x');
        if (length > 0) text.back() = 'E';
        String s("old");
        s.format("%s", text.c_str());
        EXPECT_EQ(length, s.length()) << length;
        EXPECT_EQ(text, s.c_str()) << length;
    }
    EXPECT_STREQ("7 ab -3", formatted("%d %s %ld", 7, "ab", -3L).c_str());
}

TEST(StringTest, SixtyFourBitValuesAboveTwoToThe32) {
    // The value is above 32 bits on purpose: cut to its lower half it would print as 5. The plain
    // %d behind the two wide values checks that the arguments after them are still read from the
    // right place.
    const int64_t big = INT64_C(4294967296) * 3 + 5;  // 12884901893
    String s;
    s.format("v=%" APR_INT64_T_FMT " u=%" APR_UINT64_T_FMT " n=%d", big, UINT64_C(18446744073709551615), 7);
    EXPECT_STREQ("v=12884901893 u=18446744073709551615 n=7", s.c_str());
    EXPECT_STREQ("12884901893", String::valueOf(big).c_str());
    EXPECT_STREQ("-9223372036854775808", String::valueOf(INT64_MIN).c_str());
    EXPECT_STREQ("18446744073709551615", String::valueOf(UINT64_MAX).c_str());
    EXPECT_STREQ("-2147483648", String::valueOf(INT32_MIN).c_str());

    int64_t parsed = 0;
    EXPECT_TRUE(String::parseLong("12884901893", parsed));
    EXPECT_EQ(big, parsed);
    // The smallest value has no positive counterpart, so neither printing nor parsing may go
    // through its negation.
    EXPECT_TRUE(String::parseLong(String::valueOf(INT64_MIN).c_str(), parsed));
    EXPECT_EQ(INT64_MIN, parsed);
}

// Gives the tests a way to call vformatInto with ordinary arguments. The attribute numbers count
// the format as the third parameter and its arguments from the fourth.
int32_t into(char* buffer, apr_size_t size, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
int32_t into(char* buffer, apr_size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = String::vformatInto(buffer, size, format, args);
    va_end(args);
    return n;
}

TEST(StringTest, VformatInto) {
    char buffer[8];
    EXPECT_EQ(5, into(buffer, sizeof(buffer), "%s-%d", "ab", 42));
    EXPECT_STREQ("ab-42", buffer);
    // The result is the number of characters stored, not the length wanted: 8 bytes hold 7
    // characters and the zero. With a null buffer it is the full length, 10, whatever size is
    // given, so a caller can measure first. This differs from vsnprintf, which returns 10 in both
    // cases.
    EXPECT_EQ(7, into(buffer, sizeof(buffer), "%s", "0123456789"));
    EXPECT_STREQ("0123456", buffer);
    EXPECT_EQ(10, into(nullptr, 0, "%s", "0123456789"));
    EXPECT_EQ(10, into(nullptr, 5, "%s", "0123456789"));
}

TEST(StringTest, ParseIntegers) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int64_t value;
    } ints[] = {
        {"plain", "42", true, 42},
        {"leading blank, trailing text", "  -17abc", true, -17},
        {"largest", "2147483647", true, INT32_MAX},
        {"smallest", "-2147483648", true, INT32_MIN},
        {"above range", "2147483648", false, 0},
        {"far above range", "99999999999999999999", false, 0},
        {"not a number", "abc", false, 0},
        {"empty", "", false, 0},
        {"null", nullptr, false, 0},
    };
    for (const Case& c : ints) {
        // A marker that no case expects as a value. A failed parse must leave the caller's
        // variable as it was, so -99 has to remain. Values out of range fail too and are not cut
        // to the nearest limit, while text behind the digits is ignored.
        int32_t result = -99;
        EXPECT_EQ(c.ok, String::parseInt(c.text, result)) << c.name;
        EXPECT_EQ(c.ok ? c.value : -99, result) << c.name;
    }
    Case longs[] = {
        {"above 2^32", "4294967297", true, INT64_C(4294967297)},
        {"largest", "9223372036854775807", true, INT64_MAX},
        {"above range", "9223372036854775808", false, 0},
        {"negative", " -5 rest", true, -5},
        {"not a number", "x1", false, 0},
        {"null", nullptr, false, 0},
    };
    for (const Case& c : longs) {
        int64_t result = -99;
        EXPECT_EQ(c.ok, String::parseLong(c.text, result)) << c.name;
        EXPECT_EQ(c.ok ? c.value : -99, result) << c.name;
    }
    uint32_t u = 0;
    // Hexadecimal input may be in either case and may start with 0x. Eight digits fill the 32
    // bits, so the nine of "100000000", which is 2 to the 32nd, are refused.
    EXPECT_TRUE(String::parseHex("ff", u));
    EXPECT_EQ(255u, u);
    EXPECT_TRUE(String::parseHex("0x1A", u));
    EXPECT_EQ(26u, u);
    EXPECT_TRUE(String::parseHex("FFFFFFFF", u));
    EXPECT_EQ(0xFFFFFFFFu, u);
    EXPECT_FALSE(String::parseHex("100000000", u));
    EXPECT_FALSE(String::parseHex("zz", u));
    EXPECT_TRUE(String::parseOctal("755", u));
    // 7 * 64 + 5 * 8 + 5 = 493.
    EXPECT_EQ(493u, u);
    EXPECT_FALSE(String::parseOctal("9", u));
    EXPECT_FALSE(String::parseOctal(nullptr, u));
}

TEST(StringTest, ParseBoolean) {
    struct Case {
        const char* text;
        bool ok;
        // Looked at only when ok is set. The whole text must be the word in any case, so "truex"
        // fails, whereas the number parsers accept trailing text.
        bool value;
    } cases[] = {{"true", true, true},   {"TRUE", true, true},  {"False", true, false},
                 {"false", true, false}, {"yes", false, false}, {"truex", false, false},
                 {"", false, false},     {nullptr, false, false}};
    for (const Case& c : cases) {
        bool result = false;
        EXPECT_EQ(c.ok, String::parseBoolean(c.text, result)) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(c.value, result) << c.text;
        }
    }
}

// Bytes from 0x01 to 0x1f count as control characters, and 0x7f and above do not. The bytes have
// to be compared as unsigned: where char is signed, 0xc3 is negative and would pass for something
// below the blank.
TEST(StringTest, ContainsControlCharacters) {
    struct Case {
        const char* text;
        bool control;
    } cases[] = {{"plain text ~", false}, {"tab\there", true},  {"line\n", true},   {"\x1f", true},
                 {"\x7f", false},         {"\xc3\xa4\xff", false}, {"", false},         {nullptr, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.control, String::containsControlCharacters(c.text)) << (c.text ? c.text : "null");
    }
}

// --- EBCDIC ---------------------------------------------------------------------------------

TEST(StringTest, EbcdicConversion) {
    char hello[] = {'\xC8', '\xC5', '\xD3', '\xD3', '\xD6'};
    EXPECT_TRUE(util::convertEbcdicToAscii(hello, 5));
    EXPECT_EQ(0, std::memcmp("HELLO", hello, 5));

    char high[] = {'\x41'};
    // The conversion works in place and returns whether the result is pure 7-bit ASCII. 0x41
    // becomes 0xA0, so the answer is false, yet the byte has still been converted.
    EXPECT_FALSE(util::convertEbcdicToAscii(high, 1));
    EXPECT_EQ(0xA0, static_cast<unsigned char>(high[0]));

    char digits[] = {'\xF0', '\xF9', '\x40', '\x81', '\xA9', '\xE9'};
    EXPECT_TRUE(util::convertEbcdicToAscii(digits, 6));
    EXPECT_EQ(0, std::memcmp("09 azZ", digits, 6));

    // Several EBCDIC codes lead to one character, such as 0x15 and 0x25 to the line feed or 0x49
    // and 0xAD to the bracket, so a converted text cannot be turned back byte for byte.
    struct Mapping {
        unsigned char ebcdic;
        unsigned char latin1;
    } mappings[] = {{0x15, 0x0A}, {0x25, 0x0A}, {0x49, '['}, {0xAD, '['}, {0x9F, ']'}, {0xBD, ']'},
                    {0x4A, '!'},  {0x4F, '!'},  {0x5A, '!'}, {0x5F, '^'}, {0x6A, '|'}, {0x4B, '.'},
                    {0x6B, ','},  {0x7D, '\''}, {0xC0, '{'}, {0xD0, '}'}, {0xE0, '\\'}, {0x00, 0x00},
                    {0x07, 0x7F}, {0xFF, 0xFF}};
    for (const Mapping& m : mappings) {
        EXPECT_EQ(m.latin1, util::ebcdicToAscii(m.ebcdic)) << std::hex << static_cast<int>(m.ebcdic);
    }
    // With a null pointer the length is ignored and nothing is read.
    EXPECT_TRUE(util::convertEbcdicToAscii(nullptr, 3));
}

TEST(StringTest, EbcdicFromAscii) {
    // This direction is not the inverse of the other one. '[' becomes 0x4A, which ebcdicToAscii
    // turns into '!', and ']' shares 0x4E with '+'. From 0x80 on, the cases all give the
    // substitute 0x3F.
    const struct {
        const char* name;
        unsigned char ascii;
        unsigned char ebcdic;
    } cases[] = {{"nul", 0x00, 0x00},         {"delete", 0x7F, 0x07},      {"blank", ' ', 0x40},
                 {"zero", '0', 0xF0},         {"nine", '9', 0xF9},         {"dot", '.', 0x4B},
                 {"upperA", 'A', 0xC1},       {"upperZ", 'Z', 0xE9},       {"lowerA", 'a', 0x81},
                 {"lowerZ", 'z', 0xA9},       {"openBracket", '[', 0x4A},  {"closeBracket", ']', 0x4E},
                 {"plusSharesIt", '+', 0x4E}, {"bar", '|', 0x6A},          {"firstUnmapped", 0x80, 0x3F},
                 {"unmapped", 200, 0x3F},     {"lastUnmapped", 0xFF, 0x3F}};
    for (const auto& c : cases) EXPECT_EQ(c.ebcdic, util::asciiToEbcdic(c.ascii)) << c.name;
}

// Text built a character (or a piece) at a time reallocates a logarithmic number of times, so
// that a long value costs linear time.
TEST(StringTest, AppendsGrowGeometrically) {
    // Both the character overload and the text overload are driven, since each could have its own
    // way of growing.
    for (const bool byCharacter : {true, false}) {
        String s;
        int32_t capacity = s.getCapacity();
        int reallocations = 0;
        for (int i = 0; i < (1 << 20); ++i) {
            if (byCharacter) {
                s.append('x');
            } else {
                s.append("x");
            }
            // A changed capacity is taken as the sign of a reallocation. About 20 doublings lead
            // from one character to 1 << 20, so the limit of 22 leaves little to spare, while
            // growing by a fixed amount would go far beyond it.
            if (s.getCapacity() != capacity) {
                ++reallocations;
                capacity = s.getCapacity();
            }
        }
        EXPECT_EQ(1 << 20, s.length());
        EXPECT_LE(reallocations, 22) << (byCharacter ? "characters" : "texts");
        EXPECT_EQ('x', s.c_str()[(1 << 20) - 1]);
    }
}

}  // namespace
