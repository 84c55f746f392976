/*
 * Runs the openssl command in a scratch directory to make a CA and a server certificate signed by
 * it. get() does this once, on its first call; later calls share the files and the outcome in ok_.
 */
#include "support/base/TestCertificates.h"

#include <cstdlib>

namespace testsupport {

TestCertificates& TestCertificates::get() {
    static TestCertificates instance;
    return instance;
}

TestCertificates::TestCertificates() : directory_("qvcerts") {
    const std::string d = directory_.path();
    auto sh = [&](const std::string& command) {
        return std::system(("cd '" + d + "' && " + command + " >>openssl.log 2>&1").c_str()) == 0;
    };
    // copy_extensions carries the subjectAltName of the request into the certificate; without it
    // good.pem would not name localhost or 127.0.0.1.
    writeWholeFile(directory_.file("ca.cnf"),
                   "[ca]\ndefault_ca = test\n[test]\ndir = .\n"
                   "database = index.txt\nserial = serial\nnew_certs_dir = .\n"
                   "default_md = sha256\npolicy = anything\n"
                   "copy_extensions = copy\nunique_subject = no\n"
                   "[anything]\ncommonName = supplied\n");
    // openssl ca needs its database and serial files to exist beforehand.
    writeWholeFile(directory_.file("index.txt"), "");
    writeWholeFile(directory_.file("serial"), "01\n");
    // The chain stops at the first command that fails; the last one signs with the files the first
    // two made.
    ok_ = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
             "-subj '/CN=Test CA'") &&
          sh("openssl req -newkey rsa:2048 -nodes -keyout good.key -out good.csr -subj '/CN=good' "
             "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'") &&
          sh("openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in good.csr "
             "-out good.pem -days 30");
}

}  // namespace testsupport
