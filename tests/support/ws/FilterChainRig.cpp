/*
 * Builds filter chains for tests, feeds them a body cut into fragments, and supplies the encoders
 * and decoders needed to judge the result. A form pairs a chain setup with an encode function,
 * which turns a page into the body a server would send, and a decode function, which turns the
 * chain's output back into a page. A test can so encode a page, cut it, run it through the chain
 * and decode what comes out. The codec helpers at the end use zlib, the gzip tool and hand-written
 * chunk and UTF-16 code, not the filters under test.
 */
#include "support/ws/FilterChainRig.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/ws/MemoryFragment.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/filter/AutoHtmlInjector.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/PatternInjectors.h"
#include "technology/webserver/filter/RechunkDataFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/Utf16FilterWrapper.h"
#include "technology/webserver/filter/WrappingFilter.h"

namespace testsupport {

namespace tf = technology::ws::filter;

namespace {

std::unique_ptr<tf::DataStreamFilter> wrapping(std::unique_ptr<tf::WrappingFragment> fragment) {
    return std::make_unique<tf::WrappingFilter>(std::move(fragment));
}

// The length is narrowed to int32_t, so the text must stay below 2 GiB.
util::String toUtil(const std::string& text) { return util::String(text.data(), static_cast<int32_t>(text.size())); }

}  // namespace

// Appends the filters in the order the body needs them undone: chunk framing, then compression,
// then UTF-16, and the injector last. For example, a chunked setup with a recompress mode and the
// BEFORE injector gives sliding, lookahead, rechunk, lookahead, gzip, sliding, UTF-16 and
// before-injector.
void buildChain(tf::FilterChain& chain, const ChainSetup& setup, util::Log* log) {
    chain.append(wrapping(std::make_unique<tf::SlidingFragment>()));
    chain.append(wrapping(std::make_unique<tf::LookaheadFragment>()));
    if (setup.chunked) {
        chain.append(wrapping(std::make_unique<tf::RechunkDataFragment>(log)));
        chain.append(wrapping(std::make_unique<tf::LookaheadFragment>()));
    }
    // Mode 0 leaves the gzip stage out. A nonzero mode that matches none of the three constants
    // still adds the wrapper, with both flags false.
    if (setup.gzipMode != 0) {
        bool inputCompressed = setup.gzipMode == tf::GzipFilterWrapper::MODE_RECOMPRESS ||
                               setup.gzipMode == tf::GzipFilterWrapper::MODE_DECOMPRESS;
        bool compressOutput = setup.gzipMode == tf::GzipFilterWrapper::MODE_RECOMPRESS ||
                              setup.gzipMode == tf::GzipFilterWrapper::MODE_COMPRESS;
        chain.append(std::make_unique<tf::GzipFilterWrapper>(log, setup.isGzip, inputCompressed, compressOutput));
        // The fragment placed behind the gzip stage depends on the injector: a sliding one for
        // BEFORE, a lookahead one for the others.
        if (setup.injector == InjectorKind::BEFORE) {
            chain.append(wrapping(std::make_unique<tf::SlidingFragment>()));
        } else {
            chain.append(wrapping(std::make_unique<tf::LookaheadFragment>()));
        }
    }
    // Added to every chain, also for pages that are not UTF-16; the flag passes on whether the
    // setup has the charset set.
    chain.append(std::make_unique<tf::Utf16FilterWrapper>(log, setup.utf16Charset));
    switch (setup.injector) {
        case InjectorKind::AUTO:
            chain.append(std::make_unique<tf::AutoHtmlInjector>(log, toUtil(setup.text), setup.markInvalidHtml));
            break;
        case InjectorKind::BEFORE:
            chain.append(std::make_unique<tf::BeforeHtmlInjector>(toUtil(setup.pattern), toUtil(setup.text)));
            break;
        case InjectorKind::AFTER:
            chain.append(std::make_unique<tf::AfterHtmlInjector>(toUtil(setup.pattern), toUtil(setup.text)));
            break;
        case InjectorKind::NOOP:
            chain.append(std::make_unique<tf::NoopInjector>());
            break;
    }
}

// Sends the body through the chain as one fragment per given length plus a final one with the
// rest, marked last. A body of 10 bytes with lengths {4, 3} gives fragments of 4, 3 and 3 bytes.
// Because of the extra round, an empty length list still sends the whole body once.
ChainRun runChain(tf::FilterChain& chain, const std::string& body, const std::vector<size_t>& lengths, util::Log* log) {
    ChainRun run;
    size_t position = 0;
    bool running = true;
    for (size_t i = 0; i <= lengths.size(); ++i) {
        // Clamping to what is left keeps position at or below the body size, so the subtraction
        // can't wrap. Lengths beyond the end of the body give empty fragments.
        size_t length = i < lengths.size() ? std::min(lengths[i], body.size() - position) : body.size() - position;
        bool last = i == lengths.size();
        MemoryFragment fragment(body.substr(position, length), last, log);
        position += length;
        if (running && !chain.isEmpty()) {
            int32_t status = chain.head()->process(&fragment);
            run.statuses.push_back(status);
            // After a status other than NEED_MORE_DATA the chain is not called again. Later
            // fragments go to the output as they came, and statuses then has fewer entries than
            // pieces.
            running = status == tf::DataStreamFilter::NEED_MORE_DATA;
        }
        // Read after process, so this is what the chain left in the fragment, not the input.
        run.output += fragment.data();
        run.pieces.push_back(fragment.data());
    }
    return run;
}

ChainRun runThrough(const ChainSetup& setup, const std::string& body, const std::vector<size_t>& lengths,
                    util::Log* log) {
    // A new chain for each call keeps filter state from one run out of the next.
    tf::FilterChain chain;
    buildChain(chain, setup, log);
    return runChain(chain, body, lengths, log);
}

namespace {

// Fills in the wrapper part of a setup; the injector fields keep the values ChainSetup starts
// with.
ChainSetup setup(bool chunked, int32_t gzipMode, bool isGzip, bool utf16Charset) {
    ChainSetup s;
    s.chunked = chunked;
    s.gzipMode = gzipMode;
    s.isGzip = isGzip;
    s.utf16Charset = utf16Charset;
    return s;
}

std::string identity(const std::string& page) { return page; }

bool plainOutput(const std::string& out, std::string& page, std::string&) {
    page = out;
    return true;
}

std::function<std::string(const std::string&)> compressed(bool isGzip) {
    return [isGzip](const std::string& page) { return testsupport::compressBody(page, isGzip); };
}

std::function<bool(const std::string&, std::string&, std::string&)> decompressed(bool isGzip) {
    return [isGzip](const std::string& out, std::string& page, std::string& error) {
        if (testsupport::decompressBody(out, isGzip, page)) return true;
        error = "not one complete compressed stream";
        return false;
    };
}

std::function<std::string(const std::string&)> utf16(bool bigEndian, bool bom) {
    return [bigEndian, bom](const std::string& page) { return testsupport::utf16Encode(page, bigEndian, bom); };
}

bool utf16Output(const std::string& out, std::string& page, std::string& error) {
    if (testsupport::utf16Decode(out, page)) return true;
    error = "not UTF-16 with units below 256";
    return false;
}

// These sizes add up to 14103 bytes. A longer body gets one more chunk for the rest, so 20000
// bytes end with a chunk of 5897; a shorter body uses up the list early.
std::vector<size_t> serverChunks() { return {100, 4000, 1, 7000, 2, 3000}; }

std::string chunkedPlain(const std::string& page) { return testsupport::chunkBody(page, serverChunks()); }

bool dechunked(const std::string& out, std::string& page, std::string& error) {
    return testsupport::dechunkBody(out, page, error);
}

std::string chunkedGzip(const std::string& page) {
    // Compression comes first and the framing goes around it, so dechunkedGzip has to remove the
    // chunks before it inflates.
    return testsupport::chunkBody(testsupport::compressBody(page, true), serverChunks());
}

bool dechunkedGzip(const std::string& out, std::string& page, std::string& error) {
    std::string compressedBody;
    if (!testsupport::dechunkBody(out, compressedBody, error)) return false;
    return decompressed(true)(compressedBody, page, error);
}

}  // namespace

// The table is built on the first call and shared afterwards. In each row the number is 2 where
// the server body is bare UTF-16 and 1 elsewhere, and the closing flag is true where the output is
// a compressed stream without chunk framing around it.
const std::vector<WrapperForm>& wrapperForms() {
    static const std::vector<WrapperForm> forms = {
        {"plain", setup(false, 0, true, false), identity, plainOutput, 1, false},
        {"gzip_recompress", setup(false, 1, true, false), compressed(true), decompressed(true), 1, true},
        {"deflate_recompress", setup(false, 1, false, false), compressed(false), decompressed(false), 1, true},
        {"gzip_compress", setup(false, 2, true, false), identity, decompressed(true), 1, true},
        {"deflate_compress", setup(false, 2, false, false), identity, decompressed(false), 1, true},
        {"gzip_decompress", setup(false, 3, true, false), compressed(true), plainOutput, 1, false},
        {"deflate_decompress", setup(false, 3, false, false), compressed(false), plainOutput, 1, false},
        {"gzip_none", setup(false, 4, true, false), identity, plainOutput, 1, false},
        // A code unit is never split between fragments (servers write whole characters).
        {"utf16le_bom", setup(false, 0, true, false), utf16(false, true), utf16Output, 2, false},
        {"utf16be_bom", setup(false, 0, true, false), utf16(true, true), utf16Output, 2, false},
        {"utf16be_announced", setup(false, 0, true, true), utf16(true, false), utf16Output, 2, false},
        {"rechunk", setup(true, 0, true, false), chunkedPlain, dechunked, 1, false},
        {"utf16le_gzip_decompress", setup(false, 3, true, false),
         [](const std::string& page) {
             // The UTF-16 bytes are inside the gzip stream, so cuts in the body don't fall on code
             // units and the row can use 1.
             return testsupport::compressBody(testsupport::utf16Encode(page, false, true), true);
         },
         utf16Output, 1, false},
        // Size lines of odd length make the de-chunked pieces split code units.
        {"utf16le_rechunk", setup(true, 0, true, false),
         [](const std::string& page) {
             // The chunks end at bytes 1, 1000, 1003, 5004, 11005 and 11012. The ends at 1, 1003
             // and 11005 are odd: the first splits the byte order mark, the other two a character.
             return testsupport::chunkBody(testsupport::utf16Encode(page, false, true), {1, 999, 3, 4001, 6001, 7});
         },
         [](const std::string& out, std::string& page, std::string& error) {
             std::string utf16;
             return testsupport::dechunkBody(out, utf16, error) && utf16Output(utf16, page, error);
         },
         1, false},
        {"rechunk_gzip_recompress", setup(true, 1, true, false), chunkedGzip, dechunkedGzip, 1, false},
        // Chunks that end inside the gzip header: the first reads of a pass decompress to nothing.
        {"rechunk_gzip_split_header", setup(true, 1, true, false),
         [](const std::string& page) {
             // The first three chunks end at bytes 1, 3 and 6 of the ten-byte gzip header.
             return testsupport::chunkBody(testsupport::compressBody(page, true), {1, 2, 3, 4000});
         },
         dechunkedGzip, 1, false},
    };
    return forms;
}

// Makes a form for a free combination of chunking, gzip mode and UTF-16 kind, where wrapperForms
// has fixed rows. Encode applies UTF-16, then compression, then chunks; decode removes them in the
// opposite order.
WrapperForm composedForm(bool chunked, int32_t gzipMode, bool isGzip, Utf16Form utf16,
                         const std::vector<size_t>& chunkSizes) {
    const bool inputCompressed =
        gzipMode == tf::GzipFilterWrapper::MODE_RECOMPRESS || gzipMode == tf::GzipFilterWrapper::MODE_DECOMPRESS;
    const bool outputCompressed =
        gzipMode == tf::GzipFilterWrapper::MODE_RECOMPRESS || gzipMode == tf::GzipFilterWrapper::MODE_COMPRESS;
    // The two null functions are placeholders, assigned below. The last two values follow the
    // rules of the fixed table: 2 for bare UTF-16 input, true for compressed output without
    // chunks.
    WrapperForm form{"composed",
                     setup(chunked, gzipMode, isGzip, utf16 == Utf16Form::BE_ANNOUNCED),
                     nullptr,
                     nullptr,
                     utf16 != Utf16Form::NONE && !chunked && !inputCompressed ? size_t{2} : size_t{1},
                     outputCompressed && !chunked};
    // Captured by value because the form outlives this call; chunkSizes is a reference parameter,
    // and the capture copies the vector it refers to.
    form.encode = [=](const std::string& page) {
        std::string body = page;
        // LE_BOM is the one little-endian kind. BE_ANNOUNCED is the one without a byte order mark,
        // and the setup's charset flag is set for it instead.
        if (utf16 != Utf16Form::NONE)
            body = utf16Encode(body, utf16 != Utf16Form::LE_BOM, utf16 != Utf16Form::BE_ANNOUNCED);
        if (inputCompressed) body = compressBody(body, isGzip);
        return chunked ? chunkBody(body, chunkSizes) : body;
    };
    form.decode = [=](const std::string& out, std::string& page, std::string& error) {
        std::string body = out;
        // The output is compressed or plain depending on the mode, not on the input: a compress
        // mode takes a plain body in and needs inflating here.
        if (chunked && !dechunkBody(out, body, error)) return false;
        if (outputCompressed) {
            std::string plain;
            if (!decompressBody(body, isGzip, plain)) {
                error = "not one complete compressed stream";
                return false;
            }
            body = plain;
        }
        if (utf16 == Utf16Form::NONE) {
            page = body;
            return true;
        }
        return utf16Output(body, page, error);
    };
    return form;
}

// Cuts size bytes into random pieces that are multiples of step, for use as runChain's lengths.
// With size 10, maxPiece 5 and step 2, pieces are 2 or 4 bytes; draws of 4, 2 and 4 return {4, 2},
// and runChain's last fragment takes the other 4. Step must not be zero.
std::vector<size_t> randomCuts(size_t size, size_t maxPiece, size_t step, std::mt19937& random) {
    std::vector<size_t> lengths;
    size_t taken = 0;
    // At least one step, which keeps the distribution's range valid when maxPiece is smaller than
    // step; pieces are then one step long and exceed maxPiece.
    size_t pieceSteps = std::max<size_t>(1, maxPiece / step);
    while (taken < size) {
        size_t length = std::uniform_int_distribution<size_t>(1, pieceSteps)(random) * step;
        // The final piece is shortened to fit, so it may be no multiple of step when size is none.
        length = std::min(length, size - taken);
        lengths.push_back(length);
        taken += length;
    }
    if (!lengths.empty()) lengths.pop_back();  // the rest goes into the last fragment
    return lengths;
}

std::string compressBody(const std::string& plain, bool isGzip) {
    z_stream stream{};
    // Window bits of 31 are 15 plus 16, which makes zlib write a gzip header and trailer; -15
    // writes raw deflate data with neither.
    deflateInit2(&stream, 6, Z_DEFLATED, isGzip ? 31 : -15, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized from zlib's upper bound, so the single Z_FINISH call below can write the
    // whole stream; it is cut to the real length afterwards.
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Succeeds if the input is exactly one finished stream. A truncated stream and bytes after the end
// both give false, and plain then keeps what was inflated up to that point.
bool decompressBody(const std::string& compressed, bool isGzip, std::string& plain) {
    plain.clear();
    z_stream stream{};
    if (inflateInit2(&stream, isGzip ? 31 : -15) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    char block[4096];
    // Truncated input first returns Z_OK with everything consumed. The next call can make no
    // progress and returns Z_BUF_ERROR, which ends the loop.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        rc = inflate(&stream, Z_NO_FLUSH);
        plain.append(block, sizeof block - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return complete;
}

// Inflates as much as an unfinished stream allows. For a mere prefix the result is false although
// plain holds the decoded part, so a caller interested in the prefix looks at plain and not at the
// result.
bool decompressPrefix(const std::string& compressed, bool isGzip, std::string& plain) {
    plain.clear();
    z_stream stream{};
    if (inflateInit2(&stream, isGzip ? 31 : -15) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::vector<char> block(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block.data());
        stream.avail_out = static_cast<uInt>(block.size());
        // Z_SYNC_FLUSH asks zlib for as much output as the input so far permits. A completely
        // filled block may mean more is waiting, so the loop then goes round again.
        rc = inflate(&stream, Z_SYNC_FLUSH);
        plain.append(block.data(), block.size() - stream.avail_out);
        // The input is used up and the block has room: nothing more comes.
        if (rc == Z_OK && stream.avail_out != 0) break;
    }
    const bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return complete;
}

// Has the gzip program inflate the body, as a check independent of the zlib calls above. It reads
// gzip containers, so raw deflate data is first given a header and a trailer; expected is used for
// that trailer and is ignored for gzip input.
bool decompressWithGzipTool(const std::string& compressed, bool isGzip, const std::string& expected,
                            std::string& plain) {
    std::string container = compressed;
    if (!isGzip) {
        // The checksum and size come from the expected text, so gzip itself reports an error when
        // the data inflates to something else.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(expected.data()), static_cast<uInt>(expected.size()));
        uint32_t size = static_cast<uint32_t>(expected.size());
        // The explicit length is needed because the header contains zero bytes, at which a plain C
        // string would end.
        std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        std::string trailer;
        for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
        // Both trailer fields are written lowest byte first: a size of 300 becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
        container = header + compressed + trailer;
    }
    ScratchDirectory directory("qvgzip");
    std::string in = directory.file("body.gz");
    std::string out = directory.file("body");
    if (!writeWholeFile(in, container)) return false;
    std::string command = "gzip -dc '" + in + "' > '" + out + "' 2>/dev/null";
    // A nonzero exit status counts as failure, and gzip gives one for warnings too.
    if (std::system(command.c_str()) != 0) return false;
    plain = readWholeFile(out);
    return true;
}

// Frames a body with the variations a server may use: uppercase sizes, an extension on every
// second chunk and a trailer line. For "hello" with sizes {2} the chunks are "2" with "he" and
// "3;name=value" with "llo", followed by the zero chunk and its trailer.
std::string chunkBody(const std::string& plain, const std::vector<size_t>& chunkSizes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string chunked;
    size_t position = 0;
    size_t index = 0;
    auto addChunk = [&](size_t length) {
        std::string hex;
        // Digits are inserted from the lowest up, so 4000 becomes FA0. A length of zero would give
        // an empty size line, which is why the callers below pass positive lengths.
        for (size_t value = length; value > 0; value /= 16) hex.insert(hex.begin(), digits[value % 16]);
        chunked += hex;
        if (index++ % 2 == 1) chunked += ";name=value";
        chunked += "\r\n" + plain.substr(position, length) + "\r\n";
        position += length;
    };
    for (size_t size : chunkSizes) {
        size_t length = std::min(size, plain.size() - position);
        if (length > 0) addChunk(length);
    }
    // Whatever the given sizes don't cover becomes one last chunk, so the body is complete for any
    // size list.
    if (position < plain.size()) addChunk(plain.size() - position);
    chunked += "0\r\nTrailer: x\r\n\r\n";
    return chunked;
}

// Accepts one strict form: lowercase sizes without leading zeros, no extensions and no trailer.
// The output of chunkBody is therefore refused here; a body must have been framed anew by the
// chain to pass. On failure error names the problem and plain keeps the chunks read before it.
bool dechunkBody(const std::string& chunked, std::string& plain, std::string& error) {
    plain.clear();
    size_t position = 0;
    while (true) {
        size_t lineEnd = chunked.find("\r\n", position);
        if (lineEnd == std::string::npos) {
            error = "size line without CRLF at " + std::to_string(position);
            return false;
        }
        std::string line = chunked.substr(position, lineEnd - position);
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos ||
            (line.size() > 1 && line[0] == '0')) {
            error = "bad size line '" + line + "' at " + std::to_string(position);
            return false;
        }
        size_t size = std::stoul(line, nullptr, 16);
        position = lineEnd + 2;
        if (size == 0) {
            // Compares the whole remainder, so the final CRLF must be there and nothing may follow
            // it.
            if (chunked.compare(position, std::string::npos, "\r\n") != 0) {
                error = "bytes after the last chunk or no final CRLF";
                return false;
            }
            return true;
        }
        // The length is tested first because compare throws when its start lies beyond the end of
        // the string.
        if (position + size + 2 > chunked.size() || chunked.compare(position + size, 2, "\r\n") != 0) {
            error = "chunk of " + std::to_string(size) + " bytes not followed by CRLF at " + std::to_string(position);
            return false;
        }
        plain += chunked.substr(position, size);
        position += size + 2;
    }
}

// Widens each byte to one code unit with a zero high byte. "A" in little-endian form with a byte
// order mark becomes FF FE 41 00.
std::string utf16Encode(const std::string& latin1, bool bigEndian, bool bom) {
    std::string out;
    if (bom) out += bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char c : latin1) {
        if (bigEndian) {
            out.push_back('\0');
            out.push_back(c);
        } else {
            out.push_back(c);
            out.push_back('\0');
        }
    }
    return out;
}

// Reverses utf16Encode. Without a byte order mark the text is read as big-endian, which fits the
// announced form; an empty input gives an empty page and true.
bool utf16Decode(const std::string& utf16, std::string& latin1) {
    latin1.clear();
    if (utf16.size() % 2 != 0) return false;
    size_t position = 0;
    bool bigEndian = true;
    if (utf16.compare(0, 2, "\xFE\xFF") == 0) {
        position = 2;
    } else if (utf16.compare(0, 2, "\xFF\xFE") == 0) {
        bigEndian = false;
        position = 2;
    }
    for (; position < utf16.size(); position += 2) {
        char high = bigEndian ? utf16[position] : utf16[position + 1];
        char low = bigEndian ? utf16[position + 1] : utf16[position];
        // A unit of 256 or more has no single-byte form, so decoding stops there and latin1 keeps
        // the characters before it.
        if (high != '\0') return false;
        latin1.push_back(low);
    }
    return true;
}

}  // namespace testsupport
