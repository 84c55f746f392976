// A failed portable-runtime call, carrying the runtime's status.
#pragma once

#include <apr_errno.h>

#include <exception>

namespace util {

class AprException : public std::exception {
public:
    explicit AprException(apr_status_t status) noexcept : status_(status) {}
    ~AprException() override = default;

    // The runtime's text for the status, made on the first call.
    const char* what() const noexcept override;
    virtual apr_status_t getStatus() const noexcept { return status_; }

    // Throws an AprException for any non-zero status.
    static void check(apr_status_t status) {
        if (status != APR_SUCCESS) throw AprException(status);
    }
    // As check, with the text made from format and the status's runtime text as its one argument
    // (cut at 511 characters). A null format gives the runtime text alone.
    static void checkFormat(const char* format, apr_status_t status);

private:
    apr_status_t status_;
    mutable bool textMade_ = false;
    mutable char text_[512] = {};
};

}  // namespace util
