/*
 * Takes one file object through its whole life in the temporary directory: closed, failing to
 * open, writing, reopened for reading and closed again. The handle behind getFile() is passed
 * straight to APR for the transfers, and each step relies on the state the one before it left.
 */
#include "util/AprFile.h"

#include <apr_file_info.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include "platform/Thread.h"
#include "util/AprPool.h"

namespace {

TEST(AprFileTest, OpenCloseAndFailures) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "AprFileTest");
    const char* tempDir = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_temp_dir_get(&tempDir, pool));
    // The process id in the name keeps test runs in parallel processes from sharing a file.
    const char* path = apr_psprintf(pool, "%s/aprfiletest-%d.txt", tempDir, platform::currentProcessId());

    util::AprFile file;
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(APR_SUCCESS, file.close());

    apr_status_t missing = file.open(apr_pstrcat(pool, path, ".missing", nullptr), APR_FOPEN_READ, APR_OS_DEFAULT, pool);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(missing));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(APR_EINVAL, file.open(nullptr, APR_FOPEN_READ, APR_OS_DEFAULT, pool));

    ASSERT_EQ(APR_SUCCESS, file.open(path, APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_TRUNCATE, 0644, pool));
    EXPECT_TRUE(file.isOpen());
    apr_size_t written = 3;
    EXPECT_EQ(APR_SUCCESS, apr_file_write(file.getFile(), "abc", &written));
    // Opening again closes the first handle, which flushes it.
    ASSERT_EQ(APR_SUCCESS, file.open(path, APR_FOPEN_READ, APR_OS_DEFAULT, pool));
    // Zeroed and longer than the three bytes read, so the text is terminated for the string
    // comparison.
    char buffer[8] = {};
    apr_size_t read = sizeof(buffer);
    EXPECT_EQ(APR_SUCCESS, apr_file_read(file.getFile(), buffer, &read));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(APR_SUCCESS, file.close());
    EXPECT_FALSE(file.isOpen());
    apr_file_remove(path, pool);
}

}  // namespace
