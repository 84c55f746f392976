/*
 * Checks how a scoped block of SIGPIPE behaves: a write to a broken pipe then returns EPIPE
 * instead of ending the process. The holder reports whether it did the blocking itself, and the
 * tests compare that with the mask the platform layer reports. An outer holder, a nested one and a
 * forced mask failure are covered.
 */
#include "util/Signal.h"

#include <apr_file_io.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Signal.h"
#include "util/AprPool.h"

namespace {

class SignalTest : public ::testing::Test {
protected:
    // The forced failure lives outside the fixture, so it is reset here; otherwise a later test
    // could not block the signal.
    void TearDown() override { platform::setSignalMaskFailure(0); }

    // Writes to a pipe whose reading end is closed: raises SIGPIPE unless it is blocked.
    apr_status_t writeToBrokenPipe() {
        apr_file_t* in = nullptr;
        apr_file_t* out = nullptr;
        EXPECT_EQ(APR_SUCCESS, apr_file_pipe_create(&in, &out, pool_));
        apr_file_close(in);
        apr_size_t length = 1;
        apr_status_t status = apr_file_write(out, "x", &length);
        apr_file_close(out);
        return status;
    }
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "SignalTest"};
};

TEST_F(SignalTest, BrokenPipeFailsInsteadOfEndingProcess) {
    ASSERT_FALSE(platform::isSigPipeBlocked());
    {
        util::Signal::AutoBlockSigPipe block;
        EXPECT_TRUE(block.isBlocked());
        EXPECT_TRUE(platform::isSigPipeBlocked());
        EXPECT_EQ(EPIPE, writeToBrokenPipe());
        block.release();
        EXPECT_FALSE(block.isBlocked());
        // The signal raised while blocked was discarded: reaching this line shows it.
        EXPECT_FALSE(platform::isSigPipeBlocked());
    }
    EXPECT_FALSE(platform::isSigPipeBlocked());
}

TEST_F(SignalTest, NestedHolderLeavesOuterBlock) {
    util::Signal::AutoBlockSigPipe outer;
    ASSERT_TRUE(outer.isBlocked());
    {
        util::Signal::AutoBlockSigPipe inner;
        // The signal was already blocked, so the inner holder claims nothing and its destructor
        // must leave the mask alone.
        EXPECT_FALSE(inner.isBlocked());
        EXPECT_EQ(EPIPE, writeToBrokenPipe());
    }
    EXPECT_TRUE(platform::isSigPipeBlocked());
    outer.release();
    EXPECT_FALSE(platform::isSigPipeBlocked());
}

TEST_F(SignalTest, FailedMaskChangeReportsNotBlocked) {
    platform::setSignalMaskFailure(EINVAL);
    util::Signal::AutoBlockSigPipe block;
    EXPECT_FALSE(block.isBlocked());
    EXPECT_FALSE(platform::isSigPipeBlocked());
    // Releasing a holder that blocked nothing must be harmless.
    block.release();
    EXPECT_FALSE(platform::isSigPipeBlocked());
}

}  // namespace
