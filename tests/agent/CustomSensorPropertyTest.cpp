/*
 * Checks the text a sensor property gives in decimal and hexadecimal form, and what a reset leaves
 * behind. The type code picks where the text comes from: the value for 0 and 1, the string list
 * for 2 and 3, the integer list for 4. The helper fills all of these, so a row can also carry data
 * its type must ignore, as the type 5 row does.
 */
#include "agent/CustomSensorProperty.h"

#include <gtest/gtest.h>

#include "util/Exceptions.h"

namespace {

using agent::CustomSensorProperty;

CustomSensorProperty property(int32_t type, int32_t value, std::initializer_list<const char*> strings,
                              std::initializer_list<int32_t> ints) {
    CustomSensorProperty p;
    p.type = type;
    p.value = value;
    for (const char* s : strings) p.strings.add(s);
    for (int32_t i : ints) p.ints.add(i);
    return p;
}

TEST(CustomSensorPropertyTest, TextForms) {
    const struct {
        const char* name;
        CustomSensorProperty property;
        const char* text;
        // Integers become eight hex digits of their 32-bit two's complement, so -2 gives fffffffe
        // and 255 gives 000000ff.
        const char* hex;
    } cases[] = {
        {"bool true", property(0, 1, {}, {}), "true", "true"},
        {"bool false", property(0, 0, {}, {}), "false", "false"},
        {"int", property(1, -2, {}, {}), "-2", "fffffffe"},
        {"string", property(2, 0, {"a", "b"}, {}), "a", "a"},
        {"string list", property(3, 0, {"a", "", "c"}, {}), "a;;c", "a;;c"},
        {"empty string list", property(3, 0, {}, {}), "", ""},
        {"int list", property(4, 0, {}, {1, 2, 3}), "1;2;3", "00000001;00000002;00000003"},
        {"negative int list", property(4, 0, {}, {-1, 255}), "-1;255", "ffffffff;000000ff"},
        {"new", CustomSensorProperty(), "<undef>", "<undef>"},
        {"unknown type", property(5, 3, {"x"}, {1}), "<undef>", "<undef>"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, c.property.toString().c_str()) << c.name;
        EXPECT_STREQ(c.hex, c.property.toHexString().c_str()) << c.name;
    }
}

// Type 3 accepts an empty list, but type 2 needs a first entry to return.
TEST(CustomSensorPropertyTest, StringWithoutEntryIsOutOfRange) {
    EXPECT_THROW(property(2, 0, {}, {}).toString(), util::OutOfRangeException);
}

TEST(CustomSensorPropertyTest, ResetKeepsTheNameOnly) {
    // Type, value and both lists start out filled, so one that reset() skipped would show.
    CustomSensorProperty p = property(4, 9, {"s"}, {1, 2});
    p.name = "sensor";
    p.reset();
    EXPECT_EQ(CustomSensorProperty::TYPE_NONE, p.type);
    EXPECT_EQ(0, p.value);
    EXPECT_EQ(0u, p.strings.size());
    EXPECT_EQ(0u, p.ints.size());
    EXPECT_STREQ("sensor", p.name.c_str());
    EXPECT_STREQ("<undef>", p.toString().c_str());
}

}  // namespace
