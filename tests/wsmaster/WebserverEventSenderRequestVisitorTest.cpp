// The master's visitor against the report's key rows: each key is taken as the field type of its
// row and refused as any other, and a key outside the rows is refused, with "Invalid data
// identifier: %d" (the reader then drops the record).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

namespace {

using agent::wsmaster::WebserverEventSenderRequestVisitor;
using technology::ws::ReportProtocol;

const std::map<uint16_t, ReportProtocol::FieldType> ROW_TYPES = {
#define QV_REPORT_KEY(name, key, type, record) {key, ReportProtocol::TYPE_##type},
#include "technology/webserver/report/ReportKeys.def"
};

constexpr ReportProtocol::FieldType FIELD_TYPES[] = {ReportProtocol::TYPE_INT, ReportProtocol::TYPE_LONG,
                                                     ReportProtocol::TYPE_STRING, ReportProtocol::TYPE_STRING_PAIR,
                                                     ReportProtocol::TYPE_BLOB};

// The visitor's field call of that type, as the reader makes it: "" when the field was taken, else
// the refusal's message.
std::string put(WebserverEventSenderRequestVisitor& visitor, ReportProtocol::FieldType type, uint16_t key) {
    const uint8_t bytes[] = {1, 2};
    try {
        switch (type) {
            case ReportProtocol::TYPE_INT:
                visitor.putInt(key, 1);
                break;
            case ReportProtocol::TYPE_LONG:
                visitor.putLong(key, 1);
                break;
            case ReportProtocol::TYPE_STRING:
                visitor.putUtf8String(key, "x");
                break;
            case ReportProtocol::TYPE_STRING_PAIR:
                visitor.putStringPair(key, "n", "v");
                break;
            case ReportProtocol::TYPE_BLOB:
                visitor.putBlob(key, util::Bin(bytes, sizeof bytes));
                break;
        }
    } catch (const util::ConnectionError& error) {
        EXPECT_EQ(WebserverEventSenderRequestVisitor::INVALID_IDENTIFIER, error.getCode());
        return error.getMessage();
    }
    return "";
}

TEST(ReportKeysAtTheMaster, EachKeyIsTakenAsTheTypeOfItsRowAndAsNoOther) {
    WebserverEventSenderRequestVisitor visitor;
    // Beyond the highest row (113), so that the keys around every row are refused too.
    for (uint32_t key = 0; key <= 300; ++key) {
        const auto row = ROW_TYPES.find(static_cast<uint16_t>(key));
        for (const ReportProtocol::FieldType type : FIELD_TYPES) {
            SCOPED_TRACE("key " + std::to_string(key) + ", field type " + std::to_string(type));
            const bool taken = row != ROW_TYPES.end() && row->second == type;
            EXPECT_EQ(taken ? std::string() : "Invalid data identifier: " + std::to_string(key),
                      put(visitor, type, static_cast<uint16_t>(key)));
        }
    }
}

}  // namespace
