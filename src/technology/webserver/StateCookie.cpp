/*
 * Keeps a visit's session id and its state for each application, reads them from the request's
 * cookies and writes them back as one cookie value. init() has to come first, as it sets the
 * request and the log and fills the object from the mobile or the session cookie. evaluate() then
 * decides the state of one application and draws a session id if a monitored visit has none.
 * updateRequestCookie() and setResponseCookies() follow it, since they compare the previous and
 * current state it leaves behind. inSession_ keeps telling what the request brought: a newly drawn
 * id leaves it false, which is what makes the cookie due.
 */
#include "technology/webserver/StateCookie.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "technology/webserver/Base64.h"
#include "technology/webserver/CookieDomainResolver.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"
#include "util/RandomGenerator.h"
#include "util/Url.h"

namespace technology::ws {

namespace {

// Guards the sub-agent's random generator, which every request thread draws session ids from.
std::atomic_flag randomInUse = ATOMIC_FLAG_INIT;

// "|" is left out on purpose of the format: it ends the session id in the cookie value. Each byte
// allowed here is also allowed by isCookieValueByte().
bool isSessionIdByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Leaves out ";", ",", blanks and control characters, which could end the cookie value or start an
// attribute. The base64 characters "+" and "/" and the separator "|" are included.
bool isCookieValueByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '%' ||
           c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_' || c == '|';
}

// An empty text passes.
bool isDigitsAndDashes(const util::String& text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        const char c = text.c_str()[i];
        if (!(c >= '0' && c <= '9') && c != '-') return false;
    }
    return true;
}

// format needs exactly one "%s". The text may come straight from a client's cookie, so it goes
// through textForLog() first.
void warn(util::Log* log, const char* format, const util::String& text) {
    if (util::Log::isLoggable(log, util::Log::WARNING)) log->log(util::Log::WARNING, format, textForLog(text).c_str());
}

// A domain that goes into a cookie attribute: lower case, and only when made of ASCII letters,
// digits, "-" and ".".
util::String checkedDomain(const util::String& domain) {
    // toLowerCase() changes the string in place, hence the deep copy: the caller's domain keeps
    // its spelling.
    util::String lower = domain.deepCopy();
    lower.toLowerCase();
    return CookieDomainResolver::isValidHostText(lower) ? lower : util::String();
}

}  // namespace

// Waits by spinning, so the flag is held for nothing but the draw. Acquire and release make the
// generator's state left by one thread visible to the next.
void drawSharedRandom(util::RandomGenerator& random, uint8_t* bytes, uint32_t length) {
    while (randomInUse.test_and_set(std::memory_order_acquire)) {
    }
    random.nextBytes(bytes, length);
    randomInUse.clear(std::memory_order_release);
}

// An empty id is valid, as in a cookie that starts with "|". The length is not tested here;
// readSessionCookie() does that for cookies.
bool StateCookie::isValidSessionId(const util::String& value) {
    for (int32_t i = 0; i < value.length(); ++i) {
        if (!isSessionIdByte(value.c_str()[i])) return false;
    }
    return true;
}

void StateCookie::parse(const util::String& value, util::Log* log) {
    // With a mobile application's name known, an empty value drops the application states but
    // keeps the session id that came with the mobile cookie.
    if (value.isEmpty() && !mobileAppName_.isEmpty()) {
        apps_.clear();
        return;
    }
    for (int32_t i = 0; i < value.length(); ++i) {
        // The cast matters where char is signed: bytes from 128 up would be negative and taken for
        // control characters.
        const auto byte = static_cast<uint8_t>(value.c_str()[i]);
        if (byte < 32) {
            warn(log, "Malformed state cookie (contains unexpected characters): %s", value);
            // Nothing has been cleared yet, so a value refused here leaves the former id and
            // states in place.
            return;
        }
    }
    // From here on the former contents are gone. A bad id does not stop the list from being read,
    // and a bad list does not discard the id.
    sessionId_.clear();
    apps_.clear();
    const int32_t bar = value.indexOf('|');
    const util::String session = bar >= 0 ? value.substring(0, bar) : value;
    if (isValidSessionId(session)) {
        sessionId_ = session;
    } else {
        warn(log, "Malformed session state: session id '%s' invalid", session);
    }
    if (bar < 0) return;
    util::String list = value.substring(bar + 1);
    // A usable plain list has a "|" between name and state, and base64 text never contains one, so
    // its absence marks the encoded form. "A1|YXBwfDE" has the id "A1" and the list "app|1".
    if (list.indexOf('|') < 0) {
        const util::String encoded = list;
        list = base64Decode(encoded, true);
        if (list.isEmpty()) {
            warn(log, "Malformed state cookie (invalid obfuscated string): %s", encoded);
            return;
        }
    }
    parseList(list, log);
}

// Reads "name|digit" entries joined by "|". In "a|1|bc|0" the first bar is at 1 and the digit at
// 2; at becomes 3, steps over the separator to 4, and the second entry ends at 8, the length. A
// broken structure stops the reading but keeps the entries found so far.
void StateCookie::parseList(const util::String& list, util::Log* log) {
    int32_t at = 0;
    const int32_t length = list.length();
    while (at < length) {
        const int32_t bar = list.indexOf('|', at);
        if (bar < 0) {
            warn(log, "Malformed state cookie (unterminated app name): %s", list);
            return;
        }
        if (bar + 1 >= length) {
            warn(log, "Malformed state cookie (truncated before app state): %s", list);
            return;
        }
        const char digit = list.c_str()[bar + 1];
        if (digit >= '0' && digit <= '2') {
            App app;
            app.name = list.substring(at, bar);
            // The digit itself becomes the state, so the state constants must agree with the
            // digits that serialize() writes.
            app.state = digit - '0';
            apps_.add(app);
        } else {
            // Only this entry is skipped; its length is still known, so reading goes on behind it.
            warn(log, "Malformed state cookie (invalid app state): %s", list);
        }
        at = bar + 2;
        if (at >= length) return;
        if (list.c_str()[at] != '|') {
            warn(log, "Malformed state cookie (name separator missing): %s", list);
            return;
        }
        ++at;
    }
}

// Gives "id|base64 list", or the bare id when there are no applications. An empty result means
// there is nothing fit to be sent, and both cookie writers test for it.
util::String StateCookie::serialize() const {
    const int32_t sessionLength = sessionId_.length();
    if (apps_.size() == 0) {
        for (int32_t i = 0; i < sessionLength; ++i) {
            if (!isCookieValueByte(sessionId_.c_str()[i])) return util::String();
        }
        return sessionId_;
    }
    // The list ("name|state" entries joined by "|") goes on the stack unless it is long, its base64
    // text straight into the value, sized once.
    int64_t plainLength = static_cast<int64_t>(apps_.size()) - 1;
    // Each entry takes its name plus "|" and a digit, and the start value counts the separators
    // between entries. For "a|1|bc|0" that is 1 + 3 + 4 = 8.
    for (uint64_t i = 0; i < apps_.size(); ++i) plainLength += apps_.get(i).name.length() + 2;
    const int64_t total = sessionLength + 1 + base64UnpaddedLength(plainLength);
    // Lengths are summed in 64 bits and tested here because setLength() takes a 32-bit length.
    if (total >= INT32_MAX) return util::String();
    char onStack[512];
    std::unique_ptr<char[]> onHeap;
    char* plain = onStack;
    if (plainLength > static_cast<int64_t>(sizeof onStack)) {
        onHeap.reset(new char[static_cast<size_t>(plainLength)]);
        plain = onHeap.get();
    }
    char* at = plain;
    // Writes exactly plainLength bytes without a terminating zero; the size computed above and
    // this loop have to change together.
    for (uint64_t i = 0; i < apps_.size(); ++i) {
        const App& app = apps_.get(i);
        if (i > 0) *at++ = '|';
        std::memcpy(at, app.name.c_str(), static_cast<size_t>(app.name.length()));
        at += app.name.length();
        *at++ = '|';
        *at++ = app.state == EXCLUDED ? '0' : app.state == MONITORED ? '1' : '2';
    }
    util::String value;
    value.setLength(static_cast<int32_t>(total));
    char* out = value.getBuffer();
    std::memcpy(out, sessionId_.c_str(), static_cast<size_t>(sessionLength));
    out[sessionLength] = '|';
    base64EncodeUnpadded(reinterpret_cast<const uint8_t*>(plain), plainLength, out + sessionLength + 1);
    // Only the id needs the test: the bar and the base64 characters behind it are all allowed in a
    // cookie value.
    for (int32_t i = 0; i < sessionLength; ++i) {
        if (!isCookieValueByte(out[i])) return util::String();
    }
    return value;
}

// Replaces the state of a known name, so no second entry arises here. A name must not contain "|",
// since parseList() ends the name at the first one.
void StateCookie::setAppState(const util::String& name, int32_t state) {
    for (uint64_t i = 0; i < apps_.size(); ++i) {
        if (apps_.get(i).name.equals(name)) {
            apps_.get(i).state = state;
            return;
        }
    }
    App app;
    app.name = name;
    app.state = state;
    apps_.add(app);
}

int32_t StateCookie::getAppState(const util::String& name) const {
    for (uint64_t i = 0; i < apps_.size(); ++i) {
        if (apps_.get(i).name.equals(name)) return apps_.get(i).state;
    }
    return NO_ENTRY;
}

bool StateCookie::setSessionId(const util::String& value, util::Log* log) {
    // A refused value leaves the current id as it was.
    if (!isValidSessionId(value)) {
        warn(log, "Malformed session state: session id '%s' invalid", value);
        return false;
    }
    sessionId_ = value;
    return true;
}

// Takes four parts separated by "_": "12_34_My%20App_m" gives the id "12_34" and the name "My
// App". An unescaped "_" in the name makes five parts, and the cookie is ignored with the members
// unchanged.
void StateCookie::readNxiCookie(const util::String& value) {
    if (value.isEmpty() || !value.endsWith("_m")) return;
    util::ArrayList<util::String> parts;
    value.split('_', false, parts);
    if (parts.size() != 4 || !isDigitsAndDashes(parts.get(0)) || !isDigitsAndDashes(parts.get(1))) return;
    mobileAppName_ = util::Url::percentDecode(parts.get(2));
    sessionId_ = parts.get(0) + "_" + parts.get(1);
}

void StateCookie::init(util::Log* log, Request& request, bool monitoringActive) {
    log_ = log;
    request_ = &request;
    util::String value;
    // The mobile cookie has priority: once it is present, the session cookie is not read, even if
    // the mobile cookie yields no application name.
    if (request.getRequestCookie(NXI_COOKIE_NAME, value)) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "qvNxi Cookie found: %s", textForLog(value).c_str());
        readNxiCookie(value);
        hasMobileCookie_ = !mobileAppName_.isEmpty();
        if (hasMobileCookie_) {
            inSession_ = true;
        } else {
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "qvNxi Cookie contains wrong mobile app name");
        }
    } else if (monitoringActive || request.isHealthCheckActive()) {
        if (request.getRequestCookie(COOKIE_NAME, value) && !value.equals("null")) readSessionCookie(value);
    }
}

void StateCookie::readSessionCookie(const util::String& text) {
    parse(text, log_);
    // An id that is too long discards the states as well, and inSession_ stays unset, so the visit
    // goes on as if it had sent no session cookie.
    if (sessionId_.length() > MAX_SESSION_ID_LENGTH) {
        warn(log_, "session cookie \"%s\"is too big; ignoring it", sessionId_);
        sessionId_.clear();
        apps_.clear();
        mobileAppName_.clear();
        return;
    }
    if (!sessionId_.isEmpty()) inSession_ = true;
}

// Finds the application's state in this visit. An excluded visit stays excluded and a blocked one
// stays blocked without new tests; others are tested by browser, "DNT" header and client address,
// and a visit without an entry also by percentage. With store false the percentage is not asked
// and a monitored state is returned without being recorded.
int32_t StateCookie::evaluate(KivoApplication& application, config::WebserverConfiguration& configuration,
                              util::RandomGenerator& random, bool store) {
    const util::String& key = application.getNameKey();
    // Used in debug lines only, so the text is built just when one of their flags is set.
    const util::String name = request_ != nullptr && WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION |
                                                                                WebserverDebugFlags::DEBUG_REQUESTS)
                                  ? request_->toString()
                                  : util::String();
    previousState_ = currentState_ = getAppState(key);
    reason_ = nullptr;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: appState = %d", name.c_str(), previousState_);
    if (previousState_ == EXCLUDED) {
        reason_ = "OK_BUT_PERCENTAGE";
        newSession_ = false;
        return currentState_;
    }
    if (previousState_ != BLOCKED) {
        bool blocked = false;
        util::String userAgent;
        // The browser is tested only while the application has no entry; the tests below are
        // repeated for a monitored visit on each evaluation.
        if (previousState_ == NO_ENTRY && request_ != nullptr) {
            request_->getRequestHeader("User-Agent", userAgent);
            if (application.isBrowserExcluded(userAgent)) {
                reason_ = "OK_BUT_BROWSER_RESTRICTION";
                QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Disabling injection for browser: %s",
                                 name.c_str(), textForLog(userAgent).c_str());
                blocked = true;
            }
        }
        if (!blocked && request_ != nullptr) {
            util::String dnt;
            const util::String clientIp = request_->getClientIp(configuration.headerNames2.get());
            // Comes before the address test, so "DO_NOT_TRACK" is the reason when both apply.
            if (application.getConfiguration().respectDoNotTrack.get() && request_->getRequestHeader("DNT", dnt) &&
                dnt.equals("1")) {
                reason_ = "DO_NOT_TRACK";
                QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                                 "%s: Disabling injection because of DNT header", name.c_str());
                blocked = true;
            } else if (application.isClientAddressExcluded(clientIp)) {
                reason_ = "OK_IPRANGE";
                QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                                 "%s: Disabling injection because of client IP: %s", name.c_str(),
                                 textForLog(clientIp).c_str());
                blocked = true;
            }
        }
        if (blocked) {
            // Recorded even when store is false, unlike the states set below.
            setAppState(key, BLOCKED);
            currentState_ = BLOCKED;
        }
        if (previousState_ == NO_ENTRY) {
            // Asked for a visit blocked above as well: the exclusion then replaces both the
            // blocked state and its reason.
            if (store && application.isBlockedByPercentage()) {
                reason_ = "OK_BUT_PERCENTAGE";
                currentState_ = EXCLUDED;
                QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                                 "%s: Blocking injection because of percentage", name.c_str());
            } else if (currentState_ == NO_ENTRY) {
                currentState_ = MONITORED;
            }
            if (store) setAppState(key, currentState_);
        }
    }
    newSession_ = false;
    if (!inSession_) {
        // Only a monitored visit is given an id, so a blocked or excluded one without a session
        // stays without.
        if (currentState_ != MONITORED) return currentState_;
        if (setSessionId(createSessionId(random), log_)) newSession_ = true;
    }
    util::String init;
    // createSessionId() sets this header on the request. A later evaluation that finds the header
    // thus still reports a new session, even if the id has meanwhile been put into the request's
    // cookie.
    if (currentState_ == MONITORED && request_ != nullptr && request_->getRequestHeader(INIT_HEADER, init)) {
        newSession_ = true;
    }
    return currentState_;
}

// Writes 16 random bytes as 32 hexadecimal digits, high half first: the byte 0xA7 becomes "A7". It
// also marks the request with the init header that evaluate() looks for, unless header changes are
// suppressed.
util::String StateCookie::createSessionId(util::RandomGenerator& random) {
    uint8_t bytes[16];
    drawSharedRandom(random, bytes, sizeof(bytes));
    static constexpr const char* HEX = "0123456789ABCDEF";
    char text[33];
    for (int32_t i = 0; i < 16; ++i) {
        text[2 * i] = HEX[bytes[i] >> 4];
        text[2 * i + 1] = HEX[bytes[i] & 15];
    }
    text[32] = '\0';
    if (!WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION) && request_ != nullptr) {
        request_->setRequestHeader(INIT_HEADER, "true");
    }
    return util::String(text, 32);
}

void StateCookie::updateRequestCookie() {
    if (request_ == nullptr) return;
    const util::String value = serialize();
    // The request's cookie is replaced only if it lacks the session or the state has changed, so
    // later readers of the request see the evaluated values.
    if (!value.isEmpty() && (!inSession_ || previousState_ != currentState_)) {
        request_->setRequestCookie(COOKIE_NAME, value);
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "%s: wasInSession=%d, appState=%d, prevAppState=%d, appsCookie=%s", request_->toString().c_str(),
                     inSession_ ? 1 : 0, currentState_, previousState_, "***");
}

void StateCookie::setResponseCookies(const util::String& extra, const util::String& configuredDomain,
                                     SubAgentCore& core, bool secure) {
    if (request_ == nullptr) return;
    const util::String value = serialize();
    // A change to blocked alone sends no cookie. A change to excluded does, even without a session
    // id; the value then starts with "|".
    const bool changed = currentState_ != previousState_ && currentState_ != BLOCKED;
    const bool due = !value.isEmpty() && ((!sessionId_.isEmpty() && !inSession_) || changed);
    if (due) {
        util::String domain = configuredDomain;
        if (domain.isEmpty()) domain = core.getCookieDomain(request_->getHostName());
        // A configured domain is checked like a resolved one. If it is refused, the cookie is set
        // with an empty domain.
        domain = checkedDomain(domain);
        request_->setResponseCookie(COOKIE_NAME, value, "/", domain, secure, extra);
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "adding cookie %s: %s", COOKIE_NAME, "***");
        return;
    }
    // With no session cookie due, extra is sent as a cookie of its own. It is cut at the first
    // "=", so "a=b=c" gives the name "a" and the value "b=c"; without a name before "=" nothing is
    // set.
    const int32_t equals = extra.indexOf('=');
    if (equals > 0) {
        request_->setResponseCookie(extra.substring(0, equals), extra.substring(equals + 1), util::String(),
                                    util::String(), false, util::String());
    }
}

}  // namespace technology::ws
