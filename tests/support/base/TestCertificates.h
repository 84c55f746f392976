// Throw-away TLS material for tests, made once per test program with the openssl command: a CA
// ("ca.pem") and a server certificate and key for localhost and 127.0.0.1 signed by it
// ("good.pem", "good.key"). For tests only.
#pragma once

#include <string>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

class TestCertificates {
public:
    static TestCertificates& get();

    // False when openssl could not make the files.
    bool ok() const { return ok_; }
    std::string file(const std::string& name) const { return directory_.file(name); }

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

private:
    TestCertificates();

    ScratchDirectory directory_;
    bool ok_ = false;
};

}  // namespace testsupport
