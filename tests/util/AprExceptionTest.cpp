// Texts that reach the logs: runtime errors, formatted errors and the general exceptions.
#include "util/AprException.h"

#include <apr_errno.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/Apr.h"
#include "util/Exceptions.h"

namespace {

// The texts come from APR and the system and vary by platform, so expected values are built at run
// time. The returned pointer may refer to the local buffer, and the conversion to std::string
// copies it before the buffer goes away.
std::string runtimeText(apr_status_t status) {
    char text[1024];
    return apr_strerror(status, text, sizeof(text));
}

TEST(AprExceptionTest, CheckThrowsOnlyForNonZeroStatus) {
    EXPECT_NO_THROW(util::AprException::check(APR_SUCCESS));
    EXPECT_NO_THROW(util::AprException::checkFormat("never %s", APR_SUCCESS));
    try {
        util::AprException::check(APR_ENOENT);
        // Reached only if check() returned. FAIL() leaves the test function by return, so the
        // handler below does not see it.
        FAIL() << "no exception for ENOENT";
    } catch (const util::AprException& e) {
        EXPECT_EQ(APR_ENOENT, e.getStatus());
        EXPECT_EQ(runtimeText(APR_ENOENT), e.what());
        EXPECT_STREQ(e.what(), e.what());  // text made once, stable
    }
}

TEST(AprExceptionTest, CheckFormatPutsRuntimeTextIntoFormat) {
    // The format takes the runtime text at its "%s"; without a conversion it stands alone, and a
    // null format gives the bare runtime text.
    struct Case {
        const char* name;
        const char* format;
        apr_status_t status;
        std::string expected;
    };
    // 600 characters come before the conversion, more than the result holds. The expected text is
    // 511 characters long, so the runtime text is cut off completely.
    const std::string longFormat = std::string(600, 'x') + "%s";
    const Case cases[] = {
        {"text in the middle", "open failed: %s!", ENOENT, "open failed: " + runtimeText(ENOENT) + "!"},
        {"text only", "%s", APR_EGENERAL, runtimeText(APR_EGENERAL)},
        {"no conversion", "fixed text", APR_EGENERAL, "fixed text"},
        {"null format", nullptr, APR_EGENERAL, runtimeText(APR_EGENERAL)},
        {"cut at the buffer", longFormat.c_str(), APR_EGENERAL, std::string(511, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            util::AprException::checkFormat(c.format, c.status);
            FAIL() << "no exception";
        } catch (const util::AprException& e) {
            EXPECT_EQ(c.status, e.getStatus());
            EXPECT_EQ(c.expected, e.what());
        }
    }
}

TEST(AprExceptionTest, FormatAprErrorIsTextBlankAndStatus) {
    const apr_status_t statuses[] = {APR_EGENERAL, ENOENT, APR_TIMEUP, APR_EBUSY};
    for (apr_status_t status : statuses) {
        SCOPED_TRACE(status);
        std::string text = runtimeText(status);
        // An empty text would let the comparisons below pass without proving anything.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text, util::getAprErrorText(status).c_str());
        EXPECT_EQ(text + " (" + std::to_string(status) + ")", util::formatAprError(status).c_str());
    }
    // The number is spelled out here instead of coming from std::to_string as in the loop, which
    // pins the decimal form a log reader sees.
    EXPECT_EQ(runtimeText(20014) + " (20014)", util::formatAprError(20014).c_str());
}

TEST(AprExceptionTest, GeneralExceptionTexts) {
    struct Case {
        const char* name;
        // A copy, because the temporary exception is gone once the row is initialized and a stored
        // what() pointer would dangle.
        std::string what;
        const char* expected;
    };
    const Case cases[] = {
        {"out of range", util::OutOfRangeException().what(), "Out of range"},
        {"illegal state", util::IllegalStateException().what(), "Illegal state"},
        {"illegal state with text", util::IllegalStateException("not connected").what(), "not connected"},
        {"null pointer", util::NullPointerException("class is null").what(), "class is null"},
        {"interrupted", util::InterruptedException().what(), "interrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.what);
    }
}

}  // namespace
