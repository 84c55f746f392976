/*
 * Probes a list of URLs in parallel on the calling thread through libcurl's multi interface and
 * sorts each outcome into available, unavailable or failed certificate check. libcurl is reached
 * only through a table of function pointers that curl() loads on first use and then shares with
 * the whole process. checkUrlAvailability sets up one easy handle per URL, drives them all until
 * none is running and then reads their results, while Transfers frees the handles on every way
 * out. Failures of libcurl itself are thrown as exceptions that carry its error text; a URL that
 * cannot be reached is a result, not an exception.
 */
#include "util/UrlAvailability.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "util/Log.h"

namespace util {

namespace {

String curlMessage(const char* text, const String& reason) {
    String message(text);
    message.append(": ").append(reason);
    return message;
}

// Adds no separator of its own, unlike curlMessage, so text must end with one.
String joined(const char* text, const std::string& detail) {
    String message(text);
    message.append(detail.c_str());
    return message;
}

// libcurl's functions, loaded with the library on first use: a process that never probes (the
// monitored processes) maps neither libcurl nor the TLS, Kerberos and LDAP libraries it brings.
struct CurlFunctions {
    // Each type must match libcurl's own declaration exactly: bind casts the symbol's address to
    // the field's type, and nothing checks it.
    CURLcode (*globalInit)(long);
    void (*globalCleanup)();
    CURLM* (*multiInit)();
    CURLMcode (*multiCleanup)(CURLM*);
    CURLMcode (*multiAddHandle)(CURLM*, CURL*);
    CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
    CURLMcode (*multiPerform)(CURLM*, int*);
    CURLMcode (*multiWait)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multiInfoRead)(CURLM*, int*);
    const char* (*multiStrerror)(CURLMcode);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    // Has to stay variadic like libcurl's function, since some platforms pass variadic arguments
    // differently from fixed ones.
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
};

// Set once the library and every function are found; read by the exceptions' texts.
std::atomic<const CurlFunctions*> loadedCurl{nullptr};

// F is deduced from the field, which gives the cast its type. A missing symbol does not stop the
// loading; the first missing name is kept for loadCurl to report once at the end.
template <typename F>
void bind(void* library, const char* name, F& function, std::string& missing) {
    function = reinterpret_cast<F>(platform::findLibrarySymbol(library, name));
    if (function == nullptr && missing.empty()) missing = name;
}

CurlFunctions loadCurl() {
    std::string error;
    void* library = platform::loadLibrary("libcurl.so.4", error);
    if (library == nullptr) throw TransportException(joined("unable to load libcurl: ", error));
    CurlFunctions f{};
    std::string missing;
    bind(library, "curl_global_init", f.globalInit, missing);
    bind(library, "curl_global_cleanup", f.globalCleanup, missing);
    bind(library, "curl_multi_init", f.multiInit, missing);
    bind(library, "curl_multi_cleanup", f.multiCleanup, missing);
    bind(library, "curl_multi_add_handle", f.multiAddHandle, missing);
    bind(library, "curl_multi_remove_handle", f.multiRemoveHandle, missing);
    bind(library, "curl_multi_perform", f.multiPerform, missing);
    bind(library, "curl_multi_wait", f.multiWait, missing);
    bind(library, "curl_multi_info_read", f.multiInfoRead, missing);
    bind(library, "curl_multi_strerror", f.multiStrerror, missing);
    bind(library, "curl_easy_init", f.easyInit, missing);
    bind(library, "curl_easy_cleanup", f.easyCleanup, missing);
    bind(library, "curl_easy_setopt", f.easySetopt, missing);
    bind(library, "curl_easy_getinfo", f.easyGetinfo, missing);
    bind(library, "curl_easy_strerror", f.easyStrerror, missing);
    if (!missing.empty()) throw TransportException(joined("libcurl lacks ", missing));
    return f;
}

// The functions, loading the library on the first call; throws TransportException when it
// cannot be loaded (a later call tries again).
const CurlFunctions& curl() {
    // Initialisation of a function-local static runs once even when threads race for it. If
    // loadCurl throws, the static stays uninitialised, which is why the next call tries again.
    static const CurlFunctions functions = loadCurl();
    // Each call stores the same address, so repeating it does no harm. The release pairs with the
    // acquire loads in curlText, curlmText and terminateCurl, which may then read the filled
    // table.
    loadedCurl.store(&functions, std::memory_order_release);
    return functions;
}

// libcurl calls this with the SSL_CTX of a new connection after applying its own TLS options, so
// the restriction has the last word. Any other return value would abort the transfer.
CURLcode setUpTls(CURL*, void* sslContext, void*) {
    UrlAvailability::restrictProtocols(sslContext);
    return CURLE_OK;
}

// libcurl's debug callback; context is the Log given as DEBUGDATA. Only libcurl's own messages and
// the headers are logged; bodies and raw TLS data fall to the default case. libcurl requires the
// return value 0.
int trace(CURL* handle, curl_infotype type, char* data, size_t size, void* context) {
    Log* log = static_cast<Log*>(context);
    const char* marker;
    switch (type) {
        case CURLINFO_TEXT:
            marker = "";
            break;
        case CURLINFO_HEADER_IN:
            marker = "< ";
            break;
        case CURLINFO_HEADER_OUT:
            marker = "> ";
            break;
        default:
            return 0;
    }
    if (!Log::isLoggable(log, Log::DEBUG)) return 0;
    // data has no terminating zero, so the size must be passed on, limited to what an int32_t
    // length can hold. The trim removes the line end that headers carry.
    String text(data, static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
    text.trim();
    // Folds the handle's address into eight hexadecimal digits, so that lines of parallel
    // transfers can be told apart: 0x7f12a0b0c0d0 gives 0x7f12 ^ 0xa0b0c0d0 = a0b0bfc2. The 64-bit
    // type keeps the shift by 32 defined where pointers have 32 bits.
    const uint64_t address = reinterpret_cast<uintptr_t>(handle);
    const uint32_t folded = static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address);
    log->log(Log::DEBUG, "[cURL/%08x] %s%s", folded, marker, text.c_str());
    return 0;
}

// Every easy handle and the multi handle, released in every case.
class Transfers {
public:
    Transfers() : multi_(curl().multiInit()) {
        if (multi_ == nullptr) throw TransportException("unable to initialize cURL");
    }
    // libcurl wants each easy handle taken out of the multi handle before it is freed, and the
    // multi handle freed last. curl() cannot throw here, because the constructor has already
    // loaded the table.
    ~Transfers() {
        for (CURL* easy : easies_) {
            curl().multiRemoveHandle(multi_, easy);
            curl().easyCleanup(easy);
        }
        curl().multiCleanup(multi_);
    }
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    CURLM* multi() const { return multi_; }
    CURL* add() {
        CURL* easy = curl().easyInit();
        if (easy == nullptr) throw TransportException("unable to initialize cURL");
        // The handle is recorded before it joins the multi handle: if recording fails it is freed
        // here, and if joining fails the destructor frees it.
        try {
            easies_.push_back(easy);
        } catch (...) {
            curl().easyCleanup(easy);
            throw;
        }
        const CURLMcode code = curl().multiAddHandle(multi_, easy);
        if (code != CURLM_OK) throw CurlmException("unable to multi_add_handle", code);
        return easy;
    }

private:
    CURLM* multi_;
    std::vector<CURL*> easies_;
};

// value goes through a variadic call without conversion, so T must be the very type the option
// expects: 1L rather than 1 for numeric options, and a plain pointer, not a String, for text.
template <typename T>
void setOption(CURL* easy, CURLoption option, T value, const char* text) {
    const CURLcode code = curl().easySetopt(easy, option, value);
    if (code != CURLE_OK) throw CurlException(text, code);
}

void perform(CURLM* multi, int* running) {
    const CURLMcode code = curl().multiPerform(multi, running);
    // Codes below CURLM_OK are not errors: CURLM_CALL_MULTI_PERFORM is -1 and only asks for
    // another call, which the caller's loop makes while transfers are running.
    if (code > CURLM_OK) throw CurlmException("unable to multi_perform", code);
}

// libcurl's text of a code; only its number when the library is not loaded.
String codeText(const char* kind, int code) {
    char text[48];
    snprintf(text, sizeof text, "%s %d", kind, code);
    return String(text);
}

// Reads loadedCurl instead of calling curl(), which could try to load the library again and throw
// while an exception is being built, for instance the one that reports a failed load.
String curlText(CURLcode code) {
    const CurlFunctions* functions = loadedCurl.load(std::memory_order_acquire);
    return functions != nullptr ? String(functions->easyStrerror(code)) : codeText("CURLcode", code);
}

String curlmText(CURLMcode code) {
    const CurlFunctions* functions = loadedCurl.load(std::memory_order_acquire);
    return functions != nullptr ? String(functions->multiStrerror(code)) : codeText("CURLMcode", code);
}

}  // namespace

// A filled error buffer is preferred, as it describes the particular failure; a null or empty one
// falls back to the general text of the code.
CurlException::CurlException(const char* text, CURLcode code, const char* errorBuffer)
    : TransportException(curlMessage(text, errorBuffer != nullptr && errorBuffer[0] != '\0' ? String(errorBuffer)
                                                                                           : curlText(code))),
      code_(code) {}

CurlmException::CurlmException(const char* text, CURLMcode code)
    : TransportException(curlMessage(text, curlmText(code))), code_(code) {}

const char* UrlAvailability::getName(int32_t status) {
    switch (status) {
        case OK:
            return "OK";
        case UNAVAILABLE:
            return "UNAVAILABLE";
        case CERT_CHK_FAILED:
            return "CERT_CHK_FAILED";
        default:
            return "INVALID";
    }
}

// sslContext must point to an SSL_CTX. A server that offers nothing newer than TLS 1.1 fails the
// handshake, and its probe then counts as UNAVAILABLE.
void UrlAvailability::restrictProtocols(void* sslContext) {
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
}

// Blocks until every probe has ended. The limit applies to each transfer, but as they run side by
// side the whole call takes about one limit, not one per URL. It is cut to whole milliseconds:
// 2500 microseconds give 2 ms, 400 give 1 ms. An empty list gives an empty map; a URL listed twice
// is probed twice and shares one entry.
Map<String, UrlAvailability::Status> checkUrlAvailability(const UrlChecker& checker, const ArrayList<String>& urls,
                                                          int64_t limitMicros) {
    Map<String, UrlAvailability::Status> result(16);
    Transfers transfers;
    // libcurl reads 0 as "no limit": a limit below a millisecond still bounds the probe.
    const long limitMillis = limitMicros / 1000 > 0 ? static_cast<long>(limitMicros / 1000) : 1L;
    const bool debug = checker.debug;
    for (uint64_t i = 0; i < urls.size(); ++i) {
        const String& url = urls.get(i);
        CURL* easy = transfers.add();
        // An empty string is meaningful to libcurl: it turns proxies off, even one named by the
        // environment.
        setOption(easy, CURLOPT_PROXY, checker.proxy.c_str(), "unable to set PROXY");
        // Asks for the headers only (HEAD for HTTP), as the status code is all that is needed.
        setOption(easy, CURLOPT_NOBODY, 1L, "unable to set NOBODY");
        // Keeps libcurl from using signals for its timeouts, which would disturb the other threads
        // of the process.
        setOption(easy, CURLOPT_NOSIGNAL, 1L, "unable to set NOSIGNAL");
        if (!checker.certificateFile.isEmpty()) {
            setOption(easy, CURLOPT_CAINFO, checker.certificateFile.c_str(), "unable to set CAINFO");
        }
        // The status is therefore that of the last response: a redirect that ends in a 200 counts
        // as OK.
        setOption(easy, CURLOPT_FOLLOWLOCATION, 1L, "unable to set FOLLOWLOCATION");
        setOption(easy, CURLOPT_URL, url.c_str(), "unable to set URL");
        // Only the address is stored, and the result loop reads the URL through it, so the string
        // must stay in place until then.
        setOption(easy, CURLOPT_PRIVATE, static_cast<const void*>(&url), "unable to set PRIVATE");
        setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMillis, "unable to set CONNECTTIMEOUT_MS");
        setOption(easy, CURLOPT_TIMEOUT_MS, limitMillis, "unable to set TIMEOUT_MS");
        // Closes the connection after the probe instead of keeping it for a later transfer.
        setOption(easy, CURLOPT_FORBID_REUSE, 1L, "unable to set FORBID_REUSE");
        setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, "unable to set SSL_VERIFYPEER");
        // 2 requires the certificate to match the host name, in addition to the chain check that
        // VERIFYPEER switches on.
        setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, "unable to set SSL_VERIFYHOST");
        // An OpenSSL cipher string; it governs TLS 1.2 and below, since the TLS 1.3 suites are set
        // separately.
        setOption(easy, CURLOPT_SSL_CIPHER_LIST, "HIGH", "unable to set SSL_CIPHER_LIST");
        setOption(easy, CURLOPT_SSL_CTX_FUNCTION, &setUpTls, "unable to set SSL_CTX_FUNCTION");
        setOption(easy, CURLOPT_VERBOSE, debug ? 1L : 0L, "unable to set VERBOSE");
        // Handed to trace as its context; libcurl calls trace only while VERBOSE is on.
        setOption(easy, CURLOPT_DEBUGDATA, static_cast<void*>(checker.log), "unable to set DEBUGDATA");
        setOption(easy, CURLOPT_DEBUGFUNCTION, &trace, "unable to set DEBUGFUNCTION");
    }

    int running = 0;
    perform(transfers.multi(), &running);
    while (running > 0) {
        // Returns on socket activity or after 100 ms at the latest, so perform also gets to run,
        // and to end transfers whose time is up, when no server answers.
        const CURLMcode code = curl().multiWait(transfers.multi(), nullptr, 0, 100, nullptr);
        if (code != CURLM_OK) throw CurlmException("unable to multi_wait", code);
        perform(transfers.multi(), &running);
    }

    int left = 0;
    // The messages belong to the handles, so they have to be read before transfers is destroyed.
    // Each finished transfer leaves one DONE message.
    while (CURLMsg* message = curl().multiInfoRead(transfers.multi(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const String* url = nullptr;
        char* privateData = nullptr;
        // libcurl hands the private pointer back as a char*, whatever type was stored. Without it
        // the result cannot be assigned to a URL, and the map gets no entry for it.
        if (curl().easyGetinfo(easy, CURLINFO_PRIVATE, &privateData) != CURLE_OK || privateData == nullptr) continue;
        url = reinterpret_cast<const String*>(privateData);
        const CURLcode code = message->data.result;
        UrlAvailability::Status status;
        // Tested before the general failure case, which would otherwise report a rejected
        // certificate as UNAVAILABLE. Timeouts, refused connections and name lookup failures all
        // take that general case.
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            status = UrlAvailability::CERT_CHK_FAILED;
        } else if (code != CURLE_OK) {
            status = UrlAvailability::UNAVAILABLE;
        } else {
            // Must be a long: libcurl writes one through the pointer, and the variadic call does
            // not check the type.
            long response = 0;
            const CURLcode info = curl().easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &response);
            if (info != CURLE_OK) throw CurlException("unable to get RESPONSE_CODE", info);
            // Only 2xx counts as available: 204 is OK, while 404 and 503 are UNAVAILABLE although
            // the server answered.
            status = response >= 200 && response <= 299 ? UrlAvailability::OK : UrlAvailability::UNAVAILABLE;
        }
        result.put(*url, status);
    }
    return result;
}

// Loads the library if this is the first use, so it can also throw for a missing libcurl. It
// belongs before other threads start using libcurl, as global initialisation is not thread-safe in
// every build.
void initializeCurl() {
    const CURLcode code = curl().globalInit(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) throw CurlException("curl_global_init failed", code);
}

void terminateCurl() {
    // Looks at the pointer instead of calling curl(), so that shutting down does not load a
    // library that was never used. The table stays set and the library mapped, so error texts
    // remain available afterwards.
    const CurlFunctions* functions = loadedCurl.load(std::memory_order_acquire);
    if (functions != nullptr) functions->globalCleanup();
}

}  // namespace util
