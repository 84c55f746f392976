// Response filter chains as a server module builds them, a runner that feeds a body to a chain
// cut into fragments, and independent encoders and decoders of response bodies (zlib, chunked
// framing, UTF-16) to prepare inputs and check outputs. Shared by the filter tests and the fuzz
// target. For tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "technology/webserver/filter/FilterChain.h"
#include "util/Log.h"

namespace testsupport {

enum class InjectorKind { AUTO, BEFORE, AFTER, NOOP };

struct ChainSetup {
    bool chunked = false;
    int32_t gzipMode = 0;  // 0: no gzip stage, else GzipFilterWrapper's mode 1 to 4
    bool isGzip = true;    // gzip framing, else raw deflate
    bool utf16Charset = false;
    InjectorKind injector = InjectorKind::AUTO;
    std::string pattern;  // of the before and after injectors
    std::string text;
    bool markInvalidHtml = false;
};

// Appends the stages in the server's order: sliding and look-ahead layers; re-chunking with a
// look-ahead layer for a chunked body; the gzip stage with a sliding layer (before injector) or a
// look-ahead layer; the UTF-16 stage; the injector.
void buildChain(technology::ws::filter::FilterChain& chain, const ChainSetup& setup, util::Log* log);

struct ChainRun {
    std::string output;               // the fragments as sent, concatenated
    std::vector<int32_t> statuses;    // one per fragment the chain ran on
    std::vector<std::string> pieces;  // each fragment as sent
};

// Feeds body as fragments of the given lengths (the rest of the body is the last fragment) and
// runs the chain on each while it answers "need more data", as the request does.
ChainRun runChain(technology::ws::filter::FilterChain& chain, const std::string& body,
                  const std::vector<size_t>& lengths, util::Log* log = nullptr);
// buildChain and runChain on a fresh chain.
ChainRun runThrough(const ChainSetup& setup, const std::string& body, const std::vector<size_t>& lengths,
                    util::Log* log = nullptr);

// One form of response body for a wrapper mode: how the server's body is made from a page, and
// how the page the client sees is read back from the chain's output.
struct WrapperForm {
    const char* name;
    ChainSetup setup;  // the stages; the injector is the caller's
    std::function<std::string(const std::string&)> encode;
    // False with the reason when the output is malformed.
    std::function<bool(const std::string& output, std::string& page, std::string& error)> decode;
    size_t cutStep;         // fragments are cut at multiples of this (UTF-16: whole code units)
    bool compressedOutput;  // the output is gzip or raw deflate
};
// Plain; gzip and raw deflate in modes 1 to 4; UTF-16 little- and big-endian with a mark and
// announced without one; re-chunking alone and with gzip recompression.
const std::vector<WrapperForm>& wrapperForms();
inline void PrintTo(const WrapperForm& form, std::ostream* os) { *os << form.name; }

// The UTF-16 forms of a page: none, a byte-order mark, or announced by the character set alone.
enum class Utf16Form { NONE, LE_BOM, BE_BOM, BE_ANNOUNCED };
// Any combination of the stages: the page in UTF-16, compressed when the gzip mode reads
// compressed input, chunked in chunkSizes (the rest in one more chunk) when chunked.
WrapperForm composedForm(bool chunked, int32_t gzipMode, bool isGzip, Utf16Form utf16,
                         const std::vector<size_t>& chunkSizes);

// Fragment lengths for a body of size bytes: each between 1 and maxPiece, a multiple of step
// where the body allows it.
std::vector<size_t> randomCuts(size_t size, size_t maxPiece, size_t step, std::mt19937& random);

// zlib in one call: gzip framing or raw deflate.
std::string compressBody(const std::string& plain, bool isGzip);
// The whole stream decoded; false when it is not one complete stream with nothing after it.
bool decompressBody(const std::string& compressed, bool isGzip, std::string& plain);
// As much of the stream as decodes into plain (all of it for a whole stream); true when it is one
// complete stream with nothing after it.
bool decompressPrefix(const std::string& compressed, bool isGzip, std::string& plain);
// Decodes with the gzip program; raw deflate is put into a gzip container whose checksum is the
// one of expected, so that the program checks the content too.
bool decompressWithGzipTool(const std::string& compressed, bool isGzip, const std::string& expected,
                            std::string& plain);

// Chunked framing with chunks of the given sizes (the rest in one more chunk), size lines in
// upper-case hex with an extension every other chunk, and the last chunk with a trailer.
std::string chunkBody(const std::string& plain, const std::vector<size_t>& chunkSizes);
// Strict decoder: size lines of lower-case hex digits, "\r\n" after each line and chunk, ending
// with exactly "0\r\n\r\n". False with the reason otherwise.
bool dechunkBody(const std::string& chunked, std::string& plain, std::string& error);

// One 16-bit unit per byte, with an optional byte-order mark.
std::string utf16Encode(const std::string& latin1, bool bigEndian, bool bom);
// Back to one byte per unit; the mark, when present, gives the order, else big-endian. False when
// a unit is above 255 or the length is odd.
bool utf16Decode(const std::string& utf16, std::string& latin1);

}  // namespace testsupport
