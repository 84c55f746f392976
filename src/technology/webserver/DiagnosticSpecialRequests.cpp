/*
 * Builds and sends two diagnostic answers. The bandwidth answer reads an image index from the
 * query, then streams a GIF or BMP head, zero-filled blocks of BLOCK bytes and, for GIF, a
 * trailer; the Content-Length is computed beforehand, so the head builders, the block loop and
 * that sum must agree byte for byte. The debug answer assembles one HTML page in memory from
 * configuration, session and request data, passing variable text through escapeHtml, and hands it
 * over whole.
 */
#include "technology/webserver/DiagnosticSpecialRequests.h"

#include <map>
#include <string>

#include "technology/webserver/Cookies.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/HtmlText.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

// Each size is a multiple of BLOCK (3072 is 3 blocks, 1024000 is 1000), which lets processRequest
// send the filler in whole blocks. Any other size would send fewer bytes than Content-Length
// announces.
constexpr int32_t IMAGE_BYTES[BandwidthSpecialRequest::IMAGE_COUNT] = {0, 3072, 10240, 30720, 102400, 307200, 1024000};
constexpr int32_t BLOCK = 1024;

// Low byte first, as GIF and BMP both store their numbers.
void putU16(util::String& out, uint32_t value) {
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

// The low half goes first, so a BMP file size of 3138 (0x0C42) becomes the bytes 42 0C 00 00.
void putU32(util::String& out, uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out, value >> 16);
}

void putBytes(util::String& out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.append(static_cast<char>(b));
}

// Passes the length explicitly because image bytes contain zeros, at which a C string would end.
bool write(Request& request, const util::String& bytes) {
    return request.writeResponse(reinterpret_cast<const uint8_t*>(bytes.c_str()), bytes.length());
}

// "1234"-style index after the piece's first "=", -1 when it does not parse.
bool numberAfterEquals(const util::String& piece, int32_t& value) {
    const int32_t equals = piece.indexOf('=');
    return equals >= 0 && util::String::parseInt(piece.substring(equals + 1).c_str(), value);
}

}  // namespace

int32_t BandwidthSpecialRequest::imageBytes(int32_t index) {
    return index >= 0 && index < IMAGE_COUNT ? IMAGE_BYTES[index] : -1;
}

// Comes to 34 bytes: 6 of signature, 4 of size, 10 from the first putBytes, 8 for position and
// size, 6 from the last. With the closing ";" that makes the 35 processRequest adds to the filler.
util::String BandwidthSpecialRequest::gifHead(int32_t width) {
    util::String head("GIF89a");
    putU16(head, static_cast<uint32_t>(width));
    putU16(head, 1024);
    putBytes(head, {0xF0, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C});
    putU16(head, 0);
    putU16(head, 0);
    putU16(head, static_cast<uint32_t>(width));
    putU16(head, 1024);
    putBytes(head, {0x28, 2, 2, 0x44, 0x01, 0});
    return head;
}

// Comes to 66 bytes: a 14-byte file header, a 40-byte info header, two 4-byte palette entries and
// the first 4 pixel bytes. The pixel offset 62 is 14 + 40 + 8, and the file size field has to
// equal the Content-Length.
util::String BandwidthSpecialRequest::bmpHead(int32_t width, int32_t filler) {
    util::String head("BM");
    putU32(head, static_cast<uint32_t>(66 + filler));
    putU32(head, 0);
    putU32(head, 62);
    putU32(head, 40);
    putU32(head, static_cast<uint32_t>(width));
    putU32(head, 1024);
    putU16(head, 1);
    putU16(head, 1);
    putU32(head, 0);
    putU32(head, 4);
    putU32(head, 3780);
    putU32(head, 3780);
    putU32(head, 2);
    putU32(head, 0);
    putBytes(head, {0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0});
    return head;
}

// Expects the direct response to be open already, which is why a status that cannot be set still
// has to end it.
bool BandwidthSpecialRequest::sendFailure() {
    if (!request_.setResponseStatus(404)) {
        debug("setting response status failed");
        request_.endDirectResponse();
        return false;
    }
    return finishAnswer("FL(Webserver)");
}

bool BandwidthSpecialRequest::processRequest(bool) {
    if (!request_.beginDirectResponse()) {
        debug("prepareResponse failed");
        return false;
    }
    // The direct response is open from here on, so a missing application or a switched-off test
    // gets the 404 instead of a bare return.
    if (application_ == nullptr || !application_->getConfiguration().bandwidthDetection.get()) return sendFailure();
    util::ArrayList<util::String> pieces;
    request_.getUrl().getQuery().split('&', false, pieces);
    int32_t index = -1;
    // Only the first piece may name the image; the size test has to precede get(0).
    if (pieces.size() == 0 || !pieces.get(0).startsWith("bwstate") || !numberAfterEquals(pieces.get(0), index)) {
        index = -1;
    }
    if (index < 0 || index >= IMAGE_COUNT) return sendFailure();
    bool old = false;
    for (uint64_t i = 1; i < pieces.size(); ++i) {
        int32_t version = 0;
        // "ie" may stand anywhere in a piece after the first, and the last such piece with a
        // number decides: "ie=9&ie=11" leaves old false.
        if (pieces.get(i).indexOf(util::String("ie")) >= 0 && numberAfterEquals(pieces.get(i), version)) {
            old = version < 10;
        }
    }
    const int32_t filler = IMAGE_BYTES[index];
    debug("Sending bandwith test image #%d: %d bytes", index, filler);
    if (!request_.setResponseStatus(200)) {
        debug("setting response status failed");
        request_.endDirectResponse();
        return false;
    }
    request_.setResponseHeader("Cache-Control", "no-cache");
    // With "bwstate=1&ie=9" index 1 goes out as a BMP of 66 + 3072 = 3138 bytes, 3 wide; without
    // the "ie" piece it is a GIF of 35 + 3072 = 3107 bytes.
    const bool bmp = index > 1 || (old && index == 1);
    const int32_t length = bmp ? 66 + filler : 35 + filler;
    request_.setResponseHeader("Content-Length", util::String::valueOf(length));
    request_.setResponseHeader("Content-Type", bmp ? "image/bmp" : "image/gif");
    const int32_t blocks = filler / BLOCK;
    // Index 0 has no filler, but its image still needs a width of 1.
    const int32_t width = blocks == 0 ? 1 : blocks;
    bool written = write(request_, bmp ? bmpHead(width, filler) : gifHead(width));
    util::String block;
    block.fill('\0', BLOCK);
    for (int32_t i = 0; written && i < blocks; ++i) written = write(request_, block);
    if (written && !bmp) written = write(request_, ";");
    if (!written) debug("setting response body failed");
    request_.endDirectResponse();
    return written;
}

util::String DebugInfoPageSpecialRequest::escapeHtml(const util::String& text) { return htmlText(text, true); }

util::String DebugInfoPageSpecialRequest::createPage() {
    const config::KivoSensorConfig& kivo = configuration_.kivoSensorConfig;
    // Tested first, so that a disabled page carries no request, session or configuration details.
    if (!kivo.debuggingState.get().isDebugPageEnabledOnMonitor()) return DISABLED_PAGE;
    util::String page("<html><head></head><body class='debugenabled'>");
    util::String id;
    id.format("%08x", core_.getSubAgentConfigurationId());
    page.append("<b>Agent:</b><br/><div id='agentinfo'>")
        .append(escapeHtml(util::String("Web Server Agent ") + VERSION + " with ID " + id));
    page.append("</div><br/><br/><b>Client IP:</b><br/><div id='clientip'>")
        .append(escapeHtml(request_.getClientIp(configuration_.headerNames2.get())));
    page.append("</div><br/><br/><b>Visit session ID:</b><br/><div id='sessionid'>")
        .append(escapeHtml(session_.getSessionId()));
    page.append("</div><br/><br/><b>Request headers:</b><br/><div id='headers'>");
    HeaderList headers;
    request_.getRequestHeaders(headers);
    auto entry = [&page](const util::String& name, const util::String& value) {
        page.append("<span class='key'>").append(escapeHtml(name)).append("</span>: <span class='value'>");
        page.append(escapeHtml(value)).append("</span><br/>");
    };
    for (const auto& header : headers) entry(header.first, headerValueForLog(header.first, header.second));
    page.append("</div><br/><b>Cookies:</b><br/><div id='cookies'>");
    util::String cookieHeader;
    std::map<std::string, std::string> cookies;
    // The map sorts the names and holds each one once, so a repeated cookie is listed a single
    // time; without a Cookie header the list stays empty.
    if (request_.getRequestHeader("Cookie", cookieHeader)) parseAllCookies(cookieHeader, cookies);
    // Cookie values carry sessions and credentials: only their names are shown.
    for (const auto& cookie : cookies) entry(cookie.first.c_str(), "***");
    page.append("</div><br/><b>Injection mode:</b><br/><div id='injectionmode'>");
    if (kivo.applications.size() > 0) page.append(escapeHtml(kivo.applications.get(0)->injectionMode.get()));
    page.append("</div>");
    util::String featureHash;
    util::ArrayList<util::String> keys;
    kivo.jsAgentFeatures.getKeys(keys);
    // Takes the second "_" part of the first key where that part is neither empty nor "fallback":
    // "x_12ab" gives "12ab", "x_fallback" is passed over.
    for (uint64_t i = 0; i < keys.size() && featureHash.isEmpty(); ++i) {
        util::ArrayList<util::String> parts;
        keys.get(i).split('_', false, parts);
        if (parts.size() >= 2 && !parts.get(1).equalsIgnoreCase("fallback")) featureHash = parts.get(1);
    }
    page.append("<br/><b>Enabled js agent feature hash:</b><br/><div id='featurehash'>")
        .append(escapeHtml(featureHash))
        .append("</div>");
    const config::ApplicationConfiguration* application =
        application_ != nullptr ? &application_->getConfiguration() : nullptr;
    const char* mode = "off";
    // User-side capture counts only together with server-side capture; alone it still shows "off",
    // as does a request without an application.
    if (!subAgent_.kivoBlacklisted && application != nullptr && application->captureServerSide.get()) {
        mode = application->captureUserSide.get() ? "server+enduser" : "server";
    }
    page.append("<br/><b>KIVO mode:</b><br/><div id='kivomode'>").append(mode).append("</div>");
    const bool active = kivo.kivoSensorActive.get() && !subAgent_.kivoBlacklisted;
    page.append("<br/><b>KIVO sensor </b><br/><div id='kivosensor'>")
        .append(active ? "active" : "inactive")
        .append("</div>");
    page.append("<br/><b>Agent Options</b><br/><div id='agentoptions'>")
        .append(escapeHtml(application != nullptr ? application->agentOptions.get() : util::String()))
        .append("</div>");
    page.append("</body></html>");
    return page;
}

bool DebugInfoPageSpecialRequest::processRequest(bool) {
    if (!beginAnswer(200)) return false;
    request_.setResponseHeader("Cache-Control", "no-cache");
    const util::String page = createPage();
    request_.setResponseHeader("Content-Type", "text/html");
    return finishAnswer(page);
}

}  // namespace technology::ws
