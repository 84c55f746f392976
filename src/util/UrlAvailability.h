// Which of a list of URLs answer: HTTP HEAD probes in parallel through libcurl's multi
// interface, each within one time limit, TLS 1.2 or later only with the peer and its host name
// verified. Also the transport's exceptions and the process-wide libcurl initialisation, which
// loads libcurl (libcurl.so.4) the first time: nothing links it.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>

#include "util/ArrayList.h"
#include "util/Map.h"
#include "util/String.h"

namespace util {

class Log;

class TransportException : public std::exception {
public:
    explicit TransportException(const String& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    String message_;
};

// Thrown by nothing in this system; kept for callers that tell HTTP failures apart.
class HttpTransportException : public TransportException {
public:
    using TransportException::TransportException;
};

// text, ": " and libcurl's text of the code (errorBuffer instead when it is not empty).
class CurlException : public TransportException {
public:
    CurlException(const char* text, CURLcode code, const char* errorBuffer = nullptr);
    CURLcode getCode() const { return code_; }

private:
    CURLcode code_;
};

class CurlmException : public TransportException {
public:
    CurlmException(const char* text, CURLMcode code);
    CURLMcode getCode() const { return code_; }

private:
    CURLMcode code_;
};

class UrlAvailability {
public:
    enum Status { OK = 0, UNAVAILABLE = 1, CERT_CHK_FAILED = 2 };
    // "OK", "UNAVAILABLE", "CERT_CHK_FAILED"; "INVALID" for any other value.
    static const char* getName(int32_t status);
    // The TLS set-up of every probe connection: no protocol below TLS 1.2.
    static void restrictProtocols(void* sslContext);
};

// The probe settings. proxy empty: no proxy (the environment's is not used either);
// certificateFile empty: the TLS library's default trust store. debug is read at each probe:
// libcurl's trace then goes to log at debug level. log may be null.
struct UrlChecker {
    String proxy;
    String certificateFile;
    const bool& debug;
    Log* log;
};

// Probes every URL at once and waits at most limitMicros for all (a URL whose transfer did not
// finish has no entry). A 2xx answer (after redirects) is OK; a peer certificate that fails
// verification CERT_CHK_FAILED; any other failure or answer UNAVAILABLE. Runs on the calling
// thread; initializeCurl must have run. Throws TransportException, CurlException or
// CurlmException when libcurl cannot be set up or driven; every handle is released either way.
Map<String, UrlAvailability::Status> checkUrlAvailability(const UrlChecker& checker, const ArrayList<String>& urls,
                                                          int64_t limitMicros);

// Loads libcurl when it is not yet loaded (TransportException "unable to load libcurl: " and the
// loader's message when it cannot be), then curl_global_init with every feature, before other
// threads use libcurl; a failure throws CurlException "curl_global_init failed". terminateCurl
// undoes one initialisation (nothing when libcurl was never loaded).
void initializeCurl();
void terminateCurl();

}  // namespace util
