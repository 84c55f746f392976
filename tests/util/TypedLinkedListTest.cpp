/*
 * Exercises a doubly linked list of strings through its iterator, through adding and removing at
 * the end, and through the nodes it hands out. Tests fill a list, change it and read it back as a
 * vector of plain strings, so most checks also rest on appending and iterating. Misuse is expected
 * to end in util::OutOfRangeException and to leave the elements as they were.
 */
#include "util/TypedLinkedList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using List = util::TypedLinkedList<util::String>;

// Copies the text of the elements out, so the result compares by value and does not depend on the
// list afterwards.
std::vector<std::string> contents(const List& list) {
    std::vector<std::string> result;
    for (List::Iterator it = list.iterator(); it.hasNext();) result.emplace_back(it.next().c_str());
    return result;
}

List makeList(const std::vector<std::string>& texts) {
    List list;
    for (const std::string& text : texts) list.add(util::String(text.c_str()));
    return list;
}

TEST(TypedLinkedListTest, IteratorOnEmptyListHasNothingAndThrows) {
    List list;
    List::Iterator it = list.iterator();
    EXPECT_FALSE(it.hasNext());
    EXPECT_THROW(it.next(), util::OutOfRangeException);
}

TEST(TypedLinkedListTest, IteratorThrowsAfterTheLastElement) {
    List list = makeList({"a", "b"});
    List::Iterator it = list.iterator();
    EXPECT_STREQ("a", it.next().c_str());
    EXPECT_STREQ("b", it.next().c_str());
    EXPECT_FALSE(it.hasNext());
    EXPECT_THROW(it.next(), util::OutOfRangeException);
}

TEST(TypedLinkedListTest, RemoveLastOnEmptyListThrowsAndLeavesItUsable) {
    List list;
    EXPECT_THROW(list.removeLast(), util::OutOfRangeException);
    list.add("x");
    // A size lowered by the failed removeLast would show here as 0 instead of 1.
    EXPECT_EQ(1u, list.size());
    EXPECT_STREQ("x", list.removeLast().c_str());
    EXPECT_THROW(list.removeLast(), util::OutOfRangeException);
    EXPECT_TRUE(contents(list).empty());
}

TEST(TypedLinkedListTest, RemoveLastTakesElementsFromTheEnd) {
    List list = makeList({"a", "b", "c"});
    EXPECT_STREQ("c", list.removeLast().c_str());
    EXPECT_STREQ("b", list.removeLast().c_str());
    list.add("d");
    // "d" must follow "a" directly: the two removals have to move the end of the list back, or the
    // add would link to a removed node.
    EXPECT_EQ((std::vector<std::string>{"a", "d"}), contents(list));
}

TEST(TypedLinkedListTest, RemoveNodeRelinksNeighbours) {
    struct Case {
        const char* name;
        int position;  // of the node removed
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"first", 0, {"b", "c"}},
        {"middle", 1, {"a", "c"}},
        {"last", 2, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List list = makeList({"a", "b", "c"});
        List::Node* node = list.first();
        // Position 2 takes two steps, from "a" over "b" to "c".
        for (int i = 0; i < c.position; ++i) node = node->next;
        list.remove(node);
        EXPECT_EQ(2u, list.size());
        EXPECT_EQ(c.expected, contents(list));
        // Both ends are checked by node too: removing "c" must make "b" the last node, and
        // removing "a" must make "b" the first.
        EXPECT_STREQ(c.expected.back().c_str(), list.last()->element.c_str());
        EXPECT_STREQ(c.expected.front().c_str(), list.first()->element.c_str());
    }
}

TEST(TypedLinkedListTest, RemoveRejectsNullAndSentinels) {
    List list = makeList({"a"});
    EXPECT_THROW(list.remove(nullptr), util::OutOfRangeException);
    // The neighbours beyond the first and last element are nodes without an element of their own,
    // so remove must refuse them.
    EXPECT_THROW(list.remove(list.first()->previous), util::OutOfRangeException);
    EXPECT_THROW(list.remove(list.last()->next), util::OutOfRangeException);
    EXPECT_EQ((std::vector<std::string>{"a"}), contents(list));
}

TEST(TypedLinkedListTest, ClearEmptiesAndTheListIsReusable) {
    List list = makeList({"a", "b", "c"});
    list.clear();
    EXPECT_EQ(0u, list.size());
    // An empty list gives null here, not a sentinel, so callers must check before following the
    // node.
    EXPECT_EQ(nullptr, list.first());
    EXPECT_FALSE(list.iterator().hasNext());
    list.add("d");
    EXPECT_EQ((std::vector<std::string>{"d"}), contents(list));
}

TEST(TypedLinkedListTest, CopiesAreIndependent) {
    List original = makeList({"a", "b", "c"});
    List copy(original);
    original.removeLast();
    original.add("z");
    copy.add("d");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "z"}), contents(original));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), contents(copy));

    List assigned = makeList({"q"});
    assigned = copy;
    copy.clear();
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), contents(assigned));
    // The reference names the same object, which makes the next line a self-assignment; clearing
    // the target before copying would leave 0 elements instead of 4.
    const List& same = assigned;
    assigned = same;
    EXPECT_EQ(4u, assigned.size());

    List empty;
    List emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.iterator().hasNext());
}

}  // namespace
