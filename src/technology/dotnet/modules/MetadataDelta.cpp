/*
 * Replays a binary list of metadata changes onto a module through the runtime's metadata
 * interfaces. apply() reads the number of records, opens the interfaces and passes each record's
 * token to Replay, which picks an applier by the token's high byte; the applier reads its fields
 * from the shared DeltaReader and makes the matching call. Records carry no length of their own,
 * so an applier must consume exactly its fields or the records after it are misread. New rows must
 * come out under the tokens the delta names, which makes the record order binding. Method bodies
 * go to the TransformedMethodMap instead of the metadata.
 */
#include "technology/dotnet/modules/MetadataDelta.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/dotnet/AutoCom.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Utf8.h"

namespace technology::dotnet::modules {

using namespace platform::host::clr;

// ---------------------------------------------------------------------------------------------
// Reader

void DeltaReader::need(uint32_t count) const {
    // Compares with the bytes left instead of adding count to position_, because that sum could
    // wrap for a count near the 32-bit limit. The reads below check here before they advance, so
    // position_ stays within length_ and the difference cannot wrap.
    if (count > length_ - position_) throw util::OutOfRangeException();
}

uint8_t DeltaReader::u8() {
    need(1);
    return data_[position_++];
}

// Low byte first whatever the machine's own order: the bytes 34 12 give 0x1234.
uint16_t DeltaReader::u16() {
    need(2);
    const uint16_t value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
    position_ += 2;
    return value;
}

uint32_t DeltaReader::u32() {
    need(4);
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    const uint32_t value =
        static_cast<uint32_t>(data_[position_]) | (static_cast<uint32_t>(data_[position_ + 1]) << 8) |
        (static_cast<uint32_t>(data_[position_ + 2]) << 16) | (static_cast<uint32_t>(data_[position_ + 3]) << 24);
    position_ += 4;
    return value;
}

// Reads the metadata format's compressed unsigned number, whose leading bits tell its size. Unlike
// u16() and u32() it is stored high byte first. 03 gives 3, 80 80 gives 128 and C0 00 40 00 gives
// 16384; the largest value is 0x1FFFFFFF.
uint32_t DeltaReader::compressed() {
    need(1);
    const uint8_t first = data_[position_];
    if ((first & 0x80) == 0) {
        position_ += 1;
        return first;
    }
    if ((first & 0xC0) == 0x80) {
        // The whole size is checked before a later byte is touched, and position_ moves only after
        // that, so a number cut short throws with the position still at its first byte.
        need(2);
        const uint32_t value = (static_cast<uint32_t>(first & 0x3F) << 8) | data_[position_ + 1];
        position_ += 2;
        return value;
    }
    if ((first & 0xE0) == 0xC0) {
        need(4);
        const uint32_t value = (static_cast<uint32_t>(first & 0x1F) << 24) |
                               (static_cast<uint32_t>(data_[position_ + 1]) << 16) |
                               (static_cast<uint32_t>(data_[position_ + 2]) << 8) | data_[position_ + 3];
        position_ += 4;
        return value;
    }
    // A first byte of 0xE0 or above fits none of the three forms. It takes two bytes and counts as
    // 0, so a blob that starts this way is empty.
    need(2);
    position_ += 2;
    return 0;
}

// The result points into the delta's bytes and is not a copy, so it must not outlive them. A
// length of 0 gives an empty blob that still has a non-null pointer when the delta has data, so
// callers test the length.
DeltaReader::Blob DeltaReader::blob() {
    const uint32_t length = compressed();
    need(length);
    const Blob blob{data_ + position_, length};
    position_ += length;
    return blob;
}

// Reads a counted blob but returns only the characters before the first 0 character. The position
// moves past the whole blob either way, so bytes after the terminator are skipped. Empty text must
// be sent as two zero bytes; a blob of length 0 has no terminator and throws.
std::u16string DeltaReader::text() {
    const Blob bytes = blob();
    // Copied out: the delta's bytes need not be aligned for 16-bit characters.
    std::u16string characters;
    // Stepping by whole pairs leaves out an odd last byte: with 5 bytes the loop reads pairs at 0
    // and 2 and stops.
    for (uint32_t i = 0; i + 1 < bytes.length; i += 2) {
        const char16_t c = static_cast<char16_t>(bytes.data[i] | (bytes.data[i + 1] << 8));
        if (c == 0) return characters;
        characters.push_back(c);
    }
    // No terminating character inside the counted bytes.
    throw util::OutOfRangeException();
}

// ---------------------------------------------------------------------------------------------
// Replay

namespace {

// Keeps a label and its text inside the 1200-byte line of Block::add(): a 14-character label such
// as the one for Name plus 1024 bytes still fits.
constexpr size_t MAX_LOGGED_TEXT = 1024;

std::string logged(const std::u16string& text) {
    std::string converted = util::utf16ToUtf8(text.c_str(), static_cast<int32_t>(text.size()));
    if (converted.size() > MAX_LOGGED_TEXT) converted.resize(MAX_LOGGED_TEXT);
    return converted;
}

}  // namespace

// The state of one apply() call. The interface pointers are borrowed from holders that apply()
// declares before its Replay, so they are destroyed after it.
class MetadataDelta::Replay {
public:
    Replay(util::Log* log, bool debug, IMetaDataEmit* emit, IMetaDataEmit2* emit2, IMetaDataAssemblyEmit* assembly,
           IMetaDataImport* import, bool publicKeyFixOff, const std::u16string& agentPath, ModuleID moduleId,
           TransformedMethodMap* map)
        : log_(log),
          debug_(debug),
          emit_(emit),
          emit2_(emit2),
          assembly_(assembly),
          import_(import),
          publicKeyFixOff_(publicKeyFixOff),
          agentPath_(agentPath),
          moduleId_(moduleId),
          map_(map) {}

    // False when the record failed; OutOfRangeException for a record cut short.
    bool record(DeltaReader& reader, mdToken token, bool& unknownKind);

private:
    // The failure block: the operation's line, the code or produced token, the record's token,
    // the details, ")".
    struct Block {
        std::vector<std::string> lines;
        // A longer line is cut by vsnprintf rather than overrunning the buffer. Lines are
        // collected before the outcome is judged and are written out only if the call failed.
        void add(const char* format, ...) __attribute__((__format__(__printf__, 2, 3))) {
            char line[1200];
            va_list args;
            va_start(args, format);
            std::vsnprintf(line, sizeof line, format, args);
            va_end(args);
            lines.emplace_back(line);
        }
    };
    // An emit call's outcome against the token its record names.
    struct Outcome {
        HRESULT result;
        mdToken produced;
        bool checked;  // whether the produced token must equal the record's
    };
    // One record as its applier sees it: the reader at its fields, its token, and the outcome and
    // failure-block lines of the emit call it makes.
    struct Record {
        Record(DeltaReader& reader, mdToken token) : reader(reader), token(token) {}
        DeltaReader& reader;
        mdToken token;
        // Checking the token is the default. An applier whose call returns no token must clear
        // checked, or the initial 0 would be compared with the record's token and a good call
        // would count as failed.
        Outcome outcome{S_OK, 0, true};
        Block details;
    };
    // The fields a field and a method record begin with, and their failure-block lines.
    struct Member {
        mdToken type;
        std::u16string name;
        uint16_t flags;
        DeltaReader::Blob signature;
    };
    static Member readMember(DeltaReader& reader);
    static void describe(const Member& member, Block& details);
    // A field's or parameter's default value: its bytes and element type, none when empty.
    struct Constant {
        DeltaReader::Blob value;
        uint16_t elementType;
        int type() const { return value.length == 0 ? 0 : elementType; }
        const uint8_t* data() const { return value.length == 0 ? nullptr : value.data; }
    };
    static Constant readConstant(DeltaReader& reader);

    // One row per record kind: the high byte of its token, its name, its reader and applier.
    struct Kind {
        uint32_t code;
        const char* name;
        // A member pointer, so record() can find the applier in the table and call it on its own
        // object. A new kind needs an applier and a row in KINDS.
        bool (Replay::*apply)(Record& record);
    };
    static const Kind KINDS[];

    bool typeRef(Record& record);
    bool typeDef(Record& record);
    bool field(Record& record);
    bool method(Record& record);
    bool param(Record& record);
    bool memberRef(Record& record);
    bool customAttribute(Record& record);
    bool fieldMarshal(Record& record);
    bool standAloneSig(Record& record);
    bool methodImpl(Record& record);
    bool moduleRef(Record& record);
    bool typeSpec(Record& record);
    bool implMap(Record& record);
    bool assemblyRef(Record& record);
    bool genericParam(Record& record);
    bool methodSpec(Record& record);
    bool methodBody(Record& record);
    bool userString(Record& record);

    bool succeeded(const char* operation, mdToken token, const Outcome& outcome, Block& details);
    // The usual form, naming the record's own token in the failure block. The four-argument form
    // exists for an applier that must name another one, as methodImpl() does.
    bool succeeded(const char* operation, Record& record) {
        return succeeded(operation, record.token, record.outcome, record.details);
    }
    void debug(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    void severe(const char* text) { util::Log::logAt(log_, util::Log::SEVERE, "%s", text); }
    // The emit calls take an interface list without a count, ended by a 0 token: one interface
    // 0x01000005 becomes {0x01000005, 0}. An empty list stays empty, and the callers then pass
    // null instead.
    static std::vector<mdToken> terminated(const std::vector<mdToken>& list) {
        if (list.empty()) return list;
        std::vector<mdToken> withEnd(list);
        withEnd.push_back(0);
        return withEnd;
    }
    // The vector grows as tokens are read and is not sized from count up front. A count larger
    // than the data therefore ends in the reader's exception, not in a huge allocation.
    static std::vector<mdToken> readTokens(DeltaReader& reader) {
        const uint32_t count = reader.compressed();
        std::vector<mdToken> tokens;
        for (uint32_t i = 0; i < count; ++i) tokens.push_back(reader.u32());
        return tokens;
    }

    util::Log* log_;
    bool debug_;
    IMetaDataEmit* emit_;
    // May be null, unlike the other three interfaces; genericParam() and methodSpec() test it
    // before use.
    IMetaDataEmit2* emit2_;
    IMetaDataAssemblyEmit* assembly_;
    // Used to ask whether a token already exists in the module, which decides between changing a
    // row and defining one.
    IMetaDataImport* import_;
    // When set, assemblyRef() marks every key as a full public key, whatever its length.
    bool publicKeyFixOff_;
    // Empty when the module reference rewrite is switched off.
    std::u16string agentPath_;
    ModuleID moduleId_;
    // Null when the caller does not want the method bodies; they are then read and dropped.
    TransformedMethodMap* map_;
};

// Needs both the agent's metadata debug flag and a log at debug level, so raising the log level
// alone does not bring out the per-record lines.
void MetadataDelta::Replay::debug(const char* format, ...) {
    if (!debug_ || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, util::Log::DEBUG, format, args);
    va_end(args);
}

// A call passes when its result is not negative and, if checked, the row it made has the token the
// delta expected. Later records refer to rows by those expected tokens, so a row created elsewhere
// would leave them pointing at the wrong one. If the record says 0x0A000012 and the runtime
// answers 0x0A000013, the call itself worked but the record fails.
bool MetadataDelta::Replay::succeeded(const char* operation, mdToken token, const Outcome& outcome, Block& details) {
    const bool ok = outcome.result >= 0 && (!outcome.checked || outcome.produced == token);
    if (ok) return true;
    if (!util::Log::isLoggable(log_, util::Log::SEVERE)) return false;
    log_->log(util::Log::SEVERE, "%s failed (", operation);
    // Tells the two failures apart: an error code when the call was refused, the produced token
    // when the call worked but made a different row.
    if (outcome.result < 0) {
        log_->log(util::Log::SEVERE, "  ErrorCode = 0x%08X", static_cast<unsigned>(outcome.result));
    } else {
        log_->log(util::Log::SEVERE, "  ResToken  = 0x%08X", outcome.produced);
    }
    log_->log(util::Log::SEVERE, "  Token     = 0x%08X", token);
    for (const std::string& line : details.lines) log_->log(util::Log::SEVERE, "%s", line.c_str());
    log_->log(util::Log::SEVERE, ")");
    return false;
}

// One statement per field keeps the reads in record order. As arguments of a single function call
// they could be evaluated in any order and take each other's bytes.
MetadataDelta::Replay::Member MetadataDelta::Replay::readMember(DeltaReader& reader) {
    Member member;
    member.type = reader.u32();
    member.name = reader.text();
    member.flags = reader.u16();
    member.signature = reader.blob();
    return member;
}

void MetadataDelta::Replay::describe(const Member& member, Block& details) {
    details.add("  Name      = %s", logged(member.name).c_str());
    details.add("  Type      = 0x%08X", member.type);
    details.add("  Flags     = 0x%08X", member.flags);
}

// The element type follows the bytes even when there are none, so it is read in any case to keep
// the reader in step. Constant::type() and data() then answer 0 and null for an empty value.
MetadataDelta::Replay::Constant MetadataDelta::Replay::readConstant(DeltaReader& reader) {
    Constant constant;
    constant.value = reader.blob();
    constant.elementType = reader.u16();
    return constant;
}

bool MetadataDelta::Replay::typeRef(Record& record) {
    const mdToken scope = record.reader.u32();
    const std::u16string name = record.reader.text();
    debug("TypeRef %s (0x%08X), scope=0x%08X", logged(name).c_str(), record.token, scope);
    record.outcome.result = emit_->DefineTypeRefByName(scope, name.c_str(), &record.outcome.produced);
    record.details.add("  Name      = %s", logged(name).c_str());
    return succeeded("DefineTypeRefByName", record);
}

// The record has two layouts, chosen by whether the module already has the token. An existing type
// sends flags, base type and interfaces; a new one puts its name in front and its enclosing type
// at the end. The sender must have made the same choice, since nothing in the record says which
// layout it uses.
bool MetadataDelta::Replay::typeDef(Record& record) {
    DeltaReader& reader = record.reader;
    Outcome& outcome = record.outcome;
    if (import_->IsValidToken(record.token)) {
        const uint32_t flags = reader.u32();
        const mdToken extends = reader.u32();
        const std::vector<mdToken> interfaces = terminated(readTokens(reader));
        debug("TypeDefProperties (0x%08X), super=0x%08X, numInterfaces=%d", record.token, extends,
              interfaces.empty() ? 0 : static_cast<int>(interfaces.size() - 1));
        outcome.result =
            emit_->SetTypeDefProps(record.token, flags, extends, interfaces.empty() ? nullptr : interfaces.data());
        // SetTypeDefProps changes a row in place and returns no token to compare.
        outcome.checked = false;
        record.details.add("  Super     = 0x%08X", extends);
        return succeeded("SetTypeDefProps", record);
    }
    const std::u16string name = reader.text();
    const uint32_t flags = reader.u32();
    const mdToken extends = reader.u32();
    const std::vector<mdToken> interfaces = terminated(readTokens(reader));
    const mdToken enclosing = reader.u32();
    debug("TypeDef %s (0x%08X), super=0x%08X, enclosing=0x%08X", logged(name).c_str(), record.token, extends,
          enclosing);
    const mdToken* list = interfaces.empty() ? nullptr : interfaces.data();
    record.details.add("  Name      = %s", logged(name).c_str());
    record.details.add("  Super     = 0x%08X", extends);
    // An enclosing token of 0 means a top-level type. Any other value needs the separate call for
    // nested types, which takes that token as well.
    if (enclosing == 0) {
        outcome.result = emit_->DefineTypeDef(name.c_str(), flags, extends, list, &outcome.produced);
        return succeeded("DefineTypeDef", record);
    }
    outcome.result = emit_->DefineNestedType(name.c_str(), flags, extends, list, enclosing, &outcome.produced);
    record.details.add("  Enclosing = 0x%08X", enclosing);
    return succeeded("DefineNestedType", record);
}

// The default value follows the common member part. A field without one sends an empty blob and is
// defined with element type 0 and a null value.
bool MetadataDelta::Replay::field(Record& record) {
    const Member member = readMember(record.reader);
    const Constant constant = readConstant(record.reader);
    debug("Field %s (0x%08X), type=0x%08X, dwCPlusTypeFlage=%d, cchValue=%d, pValue=0x%08X",
          logged(member.name).c_str(), record.token, member.type, constant.type(),
          static_cast<int>(constant.value.length), record.reader.position());
    record.outcome.result = emit_->DefineField(member.type, member.name.c_str(), member.flags, member.signature.data,
                                               member.signature.length, constant.type(), constant.data(),
                                               constant.value.length, &record.outcome.produced);
    describe(member, record.details);
    return succeeded("DefineField", record);
}

// Defines the method's row with the flags and RVA as sent. Replacement code does not come in this
// record but in a method body record, which methodBody() files under the method's token.
bool MetadataDelta::Replay::method(Record& record) {
    const Member member = readMember(record.reader);
    const uint16_t implFlags = record.reader.u16();
    const uint32_t rva = record.reader.u32();
    debug("Method %s (0x%08X), type=0x%08X", logged(member.name).c_str(), record.token, member.type);
    record.outcome.result = emit_->DefineMethod(member.type, member.name.c_str(), member.flags, member.signature.data,
                                                member.signature.length, rva, implFlags, &record.outcome.produced);
    describe(member, record.details);
    record.details.add("  ImplFlags = 0x%08X", implFlags);
    record.details.add("  RVA       = 0x%08X", rva);
    return succeeded("DefineMethod", record);
}

// The owning method comes after the flags and the sequence number. No details are added, so a
// failure shows only the code or produced token and the record's token.
bool MetadataDelta::Replay::param(Record& record) {
    const uint16_t flags = record.reader.u16();
    const uint16_t sequence = record.reader.u16();
    const mdToken method = record.reader.u32();
    const std::u16string name = record.reader.text();
    const Constant constant = readConstant(record.reader);
    debug("Param (0x%08X)", record.token);
    record.outcome.result = emit_->DefineParam(method, sequence, name.c_str(), flags, constant.type(), constant.data(),
                                               constant.value.length, &record.outcome.produced);
    return succeeded("DefineParam", record);
}

// The scope token appears in the failure block under the label Import.
bool MetadataDelta::Replay::memberRef(Record& record) {
    const mdToken scope = record.reader.u32();
    const std::u16string name = record.reader.text();
    const DeltaReader::Blob signature = record.reader.blob();
    debug("MemberRef %s (0x%08X), scope=0x%08X", logged(name).c_str(), record.token, scope);
    record.outcome.result =
        emit_->DefineMemberRef(scope, name.c_str(), signature.data, signature.length, &record.outcome.produced);
    record.details.add("  Name      = %s", logged(name).c_str());
    record.details.add("  Import    = 0x%08X", scope);
    return succeeded("DefineMemberRef", record);
}

bool MetadataDelta::Replay::customAttribute(Record& record) {
    const mdToken owner = record.reader.u32();
    const mdToken constructor = record.reader.u32();
    const DeltaReader::Blob value = record.reader.blob();
    debug("CustomAttribute owner=0x%08X, ctor=0x%08X", owner, constructor);
    record.outcome.result =
        emit_->DefineCustomAttribute(owner, constructor, value.data, value.length, &record.outcome.produced);
    // The result is listed here too, so that a token mismatch, for which succeeded() prints the
    // produced token, still shows the code the call returned.
    record.details.add("  ErrorCode = 0x%08X", static_cast<unsigned>(record.outcome.result));
    record.details.add("  Owner     = 0x%08X", owner);
    record.details.add("  ctor      = 0x%08X", constructor);
    return succeeded("DefineCustomAttribute", record);
}

// The field or parameter to change is named by the record's first field. The record's own token
// serves to select this applier and to label a failure, and the call returns none to compare with
// it.
bool MetadataDelta::Replay::fieldMarshal(Record& record) {
    const mdToken target = record.reader.u32();
    const DeltaReader::Blob native = record.reader.blob();
    record.outcome.result = emit_->SetFieldMarshal(target, native.data, native.length);
    record.outcome.checked = false;
    return succeeded("SetFieldMarshal", record);
}

// The runtime is asked for the token of a signature, and the answer must be the one the delta
// names, as for a defined row.
bool MetadataDelta::Replay::standAloneSig(Record& record) {
    const DeltaReader::Blob signature = record.reader.blob();
    record.outcome.result = emit_->GetTokenFromSig(signature.data, signature.length, &record.outcome.produced);
    return succeeded("GetTokenFromSig", record);
}

// Links a method body to the declaration it implements within a type. The call returns no token,
// so only its result is judged.
bool MetadataDelta::Replay::methodImpl(Record& record) {
    const mdToken type = record.reader.u32();
    const mdToken body = record.reader.u32();
    const mdToken declaration = record.reader.u32();
    record.outcome.result = emit_->DefineMethodImpl(type, body, declaration);
    record.outcome.checked = false;
    record.details.add("  tkBody     = 0x%08X", body);
    record.details.add("  tkDecl     = 0x%08X", declaration);
    // The failure block names the type, not the record's token.
    return succeeded("DefineMethodImpl", type, record.outcome, record.details);
}

// A reference to the core library's module name is defined under the agent's configured path
// instead, so imports that implMap() binds to this token name that path as their library. The
// comparison is exact, including case; other names are defined as sent.
bool MetadataDelta::Replay::moduleRef(Record& record) {
    std::u16string name = record.reader.text();
    const std::u16string core = util::utf8ToUtf16(MetadataDelta::CORE_LIBRARY_MODULE, 64);
    if (!agentPath_.empty() && name == core) {
        debug("Changing ModuleRef from %s to %s (0x%08X)", logged(name).c_str(), logged(agentPath_).c_str(),
              record.token);
        name = agentPath_;
    }
    debug("ModuleRef %s (0x%08X)", logged(name).c_str(), record.token);
    record.outcome.result = emit_->DefineModuleRef(name.c_str(), &record.outcome.produced);
    record.details.add("  Name      = %s", logged(name).c_str());
    return succeeded("DefineModuleRef", record);
}

bool MetadataDelta::Replay::typeSpec(Record& record) {
    const DeltaReader::Blob signature = record.reader.blob();
    debug("TypeSpec (0x%08X)", record.token);
    record.outcome.result = emit_->GetTokenFromTypeSpec(signature.data, signature.length, &record.outcome.produced);
    return succeeded("GetTokenFromTypeSpec", record);
}

// Binds a method to an entry point in the library that the module token refers to. That reference
// must have its final name from moduleRef(); this record carries only its token.
bool MetadataDelta::Replay::implMap(Record& record) {
    const mdToken method = record.reader.u32();
    const uint16_t flags = record.reader.u16();
    const std::u16string importName = record.reader.text();
    const mdToken module = record.reader.u32();
    debug("ImplMap %s, method=0x%08X, module=0x%08X", logged(importName).c_str(), method, module);
    record.outcome.result = emit_->DefinePinvokeMap(method, flags, importName.c_str(), module);
    record.outcome.checked = false;
    record.details.add("  Name      = %s", logged(importName).c_str());
    record.details.add("  Flags     = 0x%08X", flags);
    return succeeded("DefinePinvokeMap", record);
}

bool MetadataDelta::Replay::assemblyRef(Record& record) {
    DeltaReader& reader = record.reader;
    Block& details = record.details;
    const DeltaReader::Blob key = reader.blob();
    const std::u16string name = reader.text();
    // Zeroed first, so the locale, processor and operating system fields that the record does not
    // send stay empty.
    ASSEMBLYMETADATA metadata{};
    metadata.usMajorVersion = reader.u16();
    metadata.usMinorVersion = reader.u16();
    metadata.usBuildNumber = reader.u16();
    metadata.usRevisionNumber = reader.u16();
    // A key of more than 8 bytes is a full public key, 8 or fewer a key token.
    const DWORD flags = (publicKeyFixOff_ || key.length > 8) ? afPublicKey : 0;
    debug("AssemblyRef cPublicKey=%d, cBuffer=%s, version=%d.%d.%d.%d, flags=%d", static_cast<int>(key.length),
          logged(name).c_str(), metadata.usMajorVersion, metadata.usMinorVersion, metadata.usBuildNumber,
          metadata.usRevisionNumber, static_cast<int>(flags));
    details.add("  Name      = %s", logged(name).c_str());
    details.add("  Major     = %d", metadata.usMajorVersion);
    details.add("  Minor     = %d", metadata.usMinorVersion);
    details.add("  Build     = %d", metadata.usBuildNumber);
    details.add("  Revision  = %d", metadata.usRevisionNumber);
    // Unlike a type record, this one has the same layout for both cases, so the choice can wait
    // until all fields are read. An existing reference is changed in place and returns no token; a
    // new one must get the token the delta names.
    if (import_->IsValidToken(record.token)) {
        record.outcome.result = assembly_->SetAssemblyRefProps(record.token, key.data, key.length, name.c_str(),
                                                               &metadata, nullptr, 0, flags);
        record.outcome.checked = false;
        return succeeded("SetAssemblyRefProps", record);
    }
    record.outcome.result = assembly_->DefineAssemblyRef(key.data, key.length, name.c_str(), &metadata, nullptr, 0,
                                                         flags, &record.outcome.produced);
    return succeeded("DefineAssemblyRef", record);
}

bool MetadataDelta::Replay::genericParam(Record& record) {
    const uint16_t index = record.reader.u16();
    const uint16_t flags = record.reader.u16();
    const mdToken owner = record.reader.u32();
    const std::u16string name = record.reader.text();
    debug("GenericParam (0x%08X)", record.token);
    // Failing here ends the whole replay, so a delta with generic records cannot be applied in
    // full without IMetaDataEmit2.
    if (emit2_ == nullptr) {
        severe("DefineGenericParam failed (IMetaDataEmit2 not available)");
        return false;
    }
    // The 0 and the null pointer are the call's reserved value and constraint list: no constraints
    // are passed.
    record.outcome.result =
        emit2_->DefineGenericParam(owner, index, flags, name.c_str(), 0, nullptr, &record.outcome.produced);
    return succeeded("DefineGenericParam", record);
}

// Names the generic method by its parent token and the type arguments by a signature blob. It
// depends on IMetaDataEmit2 in the same way as genericParam().
bool MetadataDelta::Replay::methodSpec(Record& record) {
    const mdToken parent = record.reader.u32();
    const DeltaReader::Blob signature = record.reader.blob();
    debug("MethodSpec (0x%08X)", record.token);
    if (emit2_ == nullptr) {
        severe("DefineMethodSpec failed (IMetaDataEmit2 not available)");
        return false;
    }
    record.outcome.result =
        emit2_->DefineMethodSpec(parent, signature.data, signature.length, &record.outcome.produced);
    return succeeded("DefineMethodSpec", record);
}

// Makes no emit call: the body is filed in the map under the module and method. Both fields are
// read before map_ is tested, so the reader stays in step when there is no map.
bool MetadataDelta::Replay::methodBody(Record& record) {
    const DeltaReader::Blob body = record.reader.blob();
    const bool cloned = record.reader.u8() == 1;
    // The record's token has the method's row number in its low 24 bits under a high byte that
    // marks a body. Replacing that byte gives the method's real token: 0x66000012 becomes
    // 0x06000012.
    const mdToken method = (record.token & 0xFFFFFF) | 0x6000000;
    debug("MethodBody isCloned: %d", cloned ? 1 : 0);
    debug("MethodBody 0x%08X", method);
    if (map_ != nullptr) {
        map_->addTransformedMethod(moduleId_, method,
                                   new TransformedMethodValue(new util::Bin(body.data, body.length), cloned));
    }
    return true;
}

bool MetadataDelta::Replay::userString(Record& record) {
    const DeltaReader::Blob text = record.reader.blob();
    // The characters and a terminating 0 character.
    if (text.length < 2) throw util::OutOfRangeException();
    // The length check above keeps this subtraction from wrapping to a huge count. A blob of 6
    // bytes holds 2 characters and the terminator; one of 2 bytes is an empty string.
    const uint32_t count = (text.length - 2) / 2;
    std::u16string characters;
    for (uint32_t i = 0; i < count; ++i) {
        // Copies by count and does not stop at a 0 character as text() does, because a string
        // literal may contain one. The count is passed on to DefineUserString for the same reason.
        characters.push_back(static_cast<char16_t>(text.data[2 * i] | (text.data[2 * i + 1] << 8)));
    }
    debug("Emitting UserString %s", logged(characters).c_str());
    record.outcome.result = emit_->DefineUserString(characters.c_str(), count, &record.outcome.produced);
    record.details.add("  Value     = %s", logged(characters).c_str());
    return succeeded("DefineUserString", record);
}

// The record kinds by the high byte of their token: each reads its record and applies it.
const MetadataDelta::Replay::Kind MetadataDelta::Replay::KINDS[] = {
    {0x01, "TypeRef", &Replay::typeRef},
    {0x02, "TypeDef", &Replay::typeDef},
    {0x04, "Field", &Replay::field},
    {0x06, "Method", &Replay::method},
    {0x08, "Param", &Replay::param},
    {0x0A, "MemberRef", &Replay::memberRef},
    {0x0C, "CustomAttribute", &Replay::customAttribute},
    {0x0D, "FieldMarshal", &Replay::fieldMarshal},
    {0x11, "StandAloneSig", &Replay::standAloneSig},
    {0x19, "MethodImpl", &Replay::methodImpl},
    {0x1A, "ModuleRef", &Replay::moduleRef},
    {0x1B, "TypeSpec", &Replay::typeSpec},
    {0x1C, "ImplMap", &Replay::implMap},
    {0x23, "AssemblyRef", &Replay::assemblyRef},
    {0x2A, "GenericParam", &Replay::genericParam},
    {0x2B, "MethodSpec", &Replay::methodSpec},
    {0x66, "MethodBody", &Replay::methodBody},
    {0x70, "UserString", &Replay::userString},
};

// Finds the applier by the token's high byte and runs it on a fresh Record, so no outcome or
// detail line carries over from the record before. A false result has two meanings, which
// unknownKind separates.
bool MetadataDelta::Replay::record(DeltaReader& reader, mdToken token, bool& unknownKind) {
    unknownKind = false;
    const uint32_t code = token >> 24;
    for (const Kind& kind : KINDS) {
        if (kind.code != code) continue;
        Record applied(reader, token);
        return (this->*kind.apply)(applied);
    }
    // The reader still stands at the record's fields. Without a length there is no way to skip
    // them, so the caller cannot go on to the next record.
    unknownKind = true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// MetadataDelta

MetadataDelta::MetadataDelta(agent::BaseAgent* agent, util::Bin* delta) : agent_(agent), delta_(delta) {}

// The object owns the delta from construction on. Blobs read during apply() point into it and end
// with it.
MetadataDelta::~MetadataDelta() { delete delta_; }

// Answers S_OK when all records were applied or there were none, and E_FAIL at the first that
// fails; a record cut short throws OutOfRangeException out of here. Nothing is rolled back: rows
// and map entries made before the failure stay, so a failed call can leave the module partly
// changed.
HRESULT MetadataDelta::apply(util::Log* log, ICorProfilerInfo* info, ModuleID moduleId, TransformedMethodMap* map) {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    const bool debug = flags != nullptr && flags->debugMetaDataDeltaNative;
    // A missing delta becomes an empty reader, and reading the count from it throws. A delta
    // without changes must therefore still hold the count byte 0.
    DeltaReader reader(delta_ != nullptr ? delta_->getData() : nullptr, delta_ != nullptr ? delta_->getLength() : 0);
    const uint32_t count = reader.compressed();
    if (debug) util::Log::logAt(log, util::Log::DEBUG, "Metadata: Number of changes: %d", static_cast<int>(count));
    // An empty change list succeeds before info, the interfaces or the agent's path are needed.
    if (count == 0) return S_OK;
    if (info == nullptr) return E_FAIL;

    AutoCom<IMetaDataEmit> emit;
    emit.open(info, moduleId, ofWrite, IID_IMetaDataEmit);
    if (emit.get() == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "GetModuleMetaData(IID_IMetaDataEmit) failed");
        return E_FAIL;
    }
    AutoCom<IMetaDataEmit2> emit2;
    emit2.open(info, moduleId, ofWrite, IID_IMetaDataEmit2);
    // Only a warning, since just the generic parameter and method specification records need this
    // interface. They fail by themselves if the delta has any.
    if (emit2.get() == nullptr)
        util::Log::logAt(log, util::Log::WARNING, "GetModuleMetaData(IID_IMetaDataEmit2) failed");
    AutoCom<IMetaDataAssemblyEmit> assembly;
    assembly.open(info, moduleId, ofWrite, IID_IMetaDataAssemblyEmit);
    if (assembly.get() == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "GetModuleMetaData(IID_IMetaDataAssemblyEmit) failed");
        return E_FAIL;
    }
    AutoCom<IMetaDataImport> import;
    import.open(info, moduleId, ofWrite, IID_IMetaDataImport);
    if (import.get() == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "GetModuleMetaData(IID_IMetaDataImport) failed");
        return E_FAIL;
    }
    if (debug) {
        util::Log::logAt(log, util::Log::DEBUG, "Emitting metadata delta for ModuleId 0x%08X",
                         static_cast<unsigned>(moduleId & 0xFFFFFFFF));
    }

    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "MetadataDelta::apply");
    const util::String agentPath =
        configuration != nullptr ? configuration->getAgentPath(pool.getPool()) : util::String();
    // Checked before the debug flag can switch the rewrite off, so a delta with changes needs an
    // agent path even then. A null agent or configuration also ends here.
    if (agentPath.isEmpty()) {
        util::Log::logAt(log, util::Log::SEVERE, "GetAgentPath() failed");
        return E_FAIL;
    }
    std::u16string rewrite = util::utf8ToUtf16(agentPath.c_str(), MAX_AGENT_PATH_UNITS);
    // An empty path is how moduleRef() is told to leave module names as they were sent.
    if (flags != nullptr && flags->debugDisableModuleRefFixNative) rewrite.clear();

    Replay replay(log, debug, emit.get(), emit2.get(), assembly.get(), import.get(),
                  flags != nullptr && flags->debugDisablePublicKeyFixNative, rewrite, moduleId, map);
    // Strictly in the order sent: new rows get their tokens as they are made, so skipping or
    // reordering records would shift the tokens of those that follow.
    for (uint32_t i = 0; i < count; ++i) {
        const mdToken token = reader.u32();
        bool unknownKind = false;
        if (!replay.record(reader, token, unknownKind)) {
            if (unknownKind) {
                util::Log::logAt(log, util::Log::SEVERE, "EmitMetadata failed: Unknown metadata kind 0x%08X", token);
            } else {
                // Debug level is enough here because the applier has already reported the failure
                // at severe level; an unknown kind has not been reported yet.
                util::Log::logAt(log, util::Log::DEBUG, "EmitMetadata failed.");
            }
            return E_FAIL;
        }
    }
    return S_OK;
}

}  // namespace technology::dotnet::modules
