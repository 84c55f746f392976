// Entry point of every test program: the portable runtime is started once per process.
#include <apr_general.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (apr_initialize() != APR_SUCCESS) return 2;
    int rc = RUN_ALL_TESTS();
    apr_terminate();
    return rc;
}
