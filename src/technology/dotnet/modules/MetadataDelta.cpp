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
    if (count > length_ - position_) throw util::OutOfRangeException();
}

uint8_t DeltaReader::u8() {
    need(1);
    return data_[position_++];
}

uint16_t DeltaReader::u16() {
    need(2);
    const uint16_t value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
    position_ += 2;
    return value;
}

uint32_t DeltaReader::u32() {
    need(4);
    const uint32_t value =
        static_cast<uint32_t>(data_[position_]) | (static_cast<uint32_t>(data_[position_ + 1]) << 8) |
        (static_cast<uint32_t>(data_[position_ + 2]) << 16) | (static_cast<uint32_t>(data_[position_ + 3]) << 24);
    position_ += 4;
    return value;
}

uint32_t DeltaReader::compressed() {
    need(1);
    const uint8_t first = data_[position_];
    if ((first & 0x80) == 0) {
        position_ += 1;
        return first;
    }
    if ((first & 0xC0) == 0x80) {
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
    need(2);
    position_ += 2;
    return 0;
}

DeltaReader::Blob DeltaReader::blob() {
    const uint32_t length = compressed();
    need(length);
    const Blob blob{data_ + position_, length};
    position_ += length;
    return blob;
}

std::u16string DeltaReader::text() {
    const Blob bytes = blob();
    // Copied out: the delta's bytes need not be aligned for 16-bit characters.
    std::u16string characters;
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

constexpr size_t MAX_LOGGED_TEXT = 1024;

std::string logged(const std::u16string& text) {
    std::string converted = util::utf16ToUtf8(text.c_str(), static_cast<int32_t>(text.size()));
    if (converted.size() > MAX_LOGGED_TEXT) converted.resize(MAX_LOGGED_TEXT);
    return converted;
}

// An emit call's outcome against the token its record names.
struct Outcome {
    HRESULT result;
    mdToken produced;
    bool checked;  // whether the produced token must equal the record's
};

}  // namespace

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
    // One row per record kind: the high byte of its token, its name, its reader and applier.
    struct Kind {
        uint32_t code;
        const char* name;
        bool (Replay::*apply)(DeltaReader& reader, mdToken token);
    };
    static const Kind KINDS[];

    bool typeRef(DeltaReader& reader, mdToken token);
    bool typeDef(DeltaReader& reader, mdToken token);
    bool field(DeltaReader& reader, mdToken token);
    bool method(DeltaReader& reader, mdToken token);
    bool param(DeltaReader& reader, mdToken token);
    bool memberRef(DeltaReader& reader, mdToken token);
    bool customAttribute(DeltaReader& reader, mdToken token);
    bool fieldMarshal(DeltaReader& reader, mdToken token);
    bool standAloneSig(DeltaReader& reader, mdToken token);
    bool methodImpl(DeltaReader& reader, mdToken token);
    bool moduleRef(DeltaReader& reader, mdToken token);
    bool typeSpec(DeltaReader& reader, mdToken token);
    bool implMap(DeltaReader& reader, mdToken token);
    bool assemblyRef(DeltaReader& reader, mdToken token);
    bool genericParam(DeltaReader& reader, mdToken token);
    bool methodSpec(DeltaReader& reader, mdToken token);
    bool methodBody(DeltaReader& reader, mdToken token);
    bool userString(DeltaReader& reader, mdToken token);

    // The failure block: the operation's line, the code or produced token, the record's token,
    // the details, ")".
    struct Block {
        std::vector<std::string> lines;
        void add(const char* format, ...) __attribute__((__format__(__printf__, 2, 3))) {
            char line[1200];
            va_list args;
            va_start(args, format);
            std::vsnprintf(line, sizeof line, format, args);
            va_end(args);
            lines.emplace_back(line);
        }
    };
    bool succeeded(const char* operation, mdToken token, const Outcome& outcome, Block& details);
    void debug(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    void severe(const char* text) { util::Log::logAt(log_, util::Log::SEVERE, "%s", text); }
    static std::vector<mdToken> terminated(const std::vector<mdToken>& list) {
        if (list.empty()) return list;
        std::vector<mdToken> withEnd(list);
        withEnd.push_back(0);
        return withEnd;
    }
    static std::vector<mdToken> readTokens(DeltaReader& reader) {
        const uint32_t count = reader.compressed();
        std::vector<mdToken> tokens;
        for (uint32_t i = 0; i < count; ++i) tokens.push_back(reader.u32());
        return tokens;
    }

    util::Log* log_;
    bool debug_;
    IMetaDataEmit* emit_;
    IMetaDataEmit2* emit2_;
    IMetaDataAssemblyEmit* assembly_;
    IMetaDataImport* import_;
    bool publicKeyFixOff_;
    std::u16string agentPath_;
    ModuleID moduleId_;
    TransformedMethodMap* map_;
};

void MetadataDelta::Replay::debug(const char* format, ...) {
    if (!debug_ || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, util::Log::DEBUG, format, args);
    va_end(args);
}

bool MetadataDelta::Replay::succeeded(const char* operation, mdToken token, const Outcome& outcome, Block& details) {
    const bool ok = outcome.result >= 0 && (!outcome.checked || outcome.produced == token);
    if (ok) return true;
    if (!util::Log::isLoggable(log_, util::Log::SEVERE)) return false;
    log_->log(util::Log::SEVERE, "%s failed (", operation);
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

bool MetadataDelta::Replay::typeRef(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken scope = reader.u32();
    const std::u16string name = reader.text();
    debug("TypeRef %s (0x%08X), scope=0x%08X", logged(name).c_str(), token, scope);
    outcome.result = emit_->DefineTypeRefByName(scope, name.c_str(), &outcome.produced);
    details.add("  Name      = %s", logged(name).c_str());
    return succeeded("DefineTypeRefByName", token, outcome, details);
}

bool MetadataDelta::Replay::typeDef(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    if (import_->IsValidToken(token)) {
        const uint32_t flags = reader.u32();
        const mdToken extends = reader.u32();
        const std::vector<mdToken> interfaces = terminated(readTokens(reader));
        debug("TypeDefProperties (0x%08X), super=0x%08X, numInterfaces=%d", token, extends,
              interfaces.empty() ? 0 : static_cast<int>(interfaces.size() - 1));
        outcome.result =
            emit_->SetTypeDefProps(token, flags, extends, interfaces.empty() ? nullptr : interfaces.data());
        outcome.checked = false;
        details.add("  Super     = 0x%08X", extends);
        return succeeded("SetTypeDefProps", token, outcome, details);
    }
    const std::u16string name = reader.text();
    const uint32_t flags = reader.u32();
    const mdToken extends = reader.u32();
    const std::vector<mdToken> interfaces = terminated(readTokens(reader));
    const mdToken enclosing = reader.u32();
    debug("TypeDef %s (0x%08X), super=0x%08X, enclosing=0x%08X", logged(name).c_str(), token, extends, enclosing);
    const mdToken* list = interfaces.empty() ? nullptr : interfaces.data();
    details.add("  Name      = %s", logged(name).c_str());
    details.add("  Super     = 0x%08X", extends);
    if (enclosing == 0) {
        outcome.result = emit_->DefineTypeDef(name.c_str(), flags, extends, list, &outcome.produced);
        return succeeded("DefineTypeDef", token, outcome, details);
    }
    outcome.result = emit_->DefineNestedType(name.c_str(), flags, extends, list, enclosing, &outcome.produced);
    details.add("  Enclosing = 0x%08X", enclosing);
    return succeeded("DefineNestedType", token, outcome, details);
}

bool MetadataDelta::Replay::field(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken type = reader.u32();
    const std::u16string name = reader.text();
    const uint16_t flags = reader.u16();
    const DeltaReader::Blob signature = reader.blob();
    const DeltaReader::Blob constant = reader.blob();
    const uint16_t elementType = reader.u16();
    debug("Field %s (0x%08X), type=0x%08X, dwCPlusTypeFlage=%d, cchValue=%d, pValue=0x%08X", logged(name).c_str(),
          token, type, constant.length == 0 ? 0 : elementType, static_cast<int>(constant.length), reader.position());
    outcome.result = emit_->DefineField(
        type, name.c_str(), flags, signature.data, signature.length, constant.length == 0 ? 0 : elementType,
        constant.length == 0 ? nullptr : constant.data, constant.length, &outcome.produced);
    details.add("  Name      = %s", logged(name).c_str());
    details.add("  Type      = 0x%08X", type);
    details.add("  Flags     = 0x%08X", flags);
    return succeeded("DefineField", token, outcome, details);
}

bool MetadataDelta::Replay::method(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken type = reader.u32();
    const std::u16string name = reader.text();
    const uint16_t flags = reader.u16();
    const DeltaReader::Blob signature = reader.blob();
    const uint16_t implFlags = reader.u16();
    const uint32_t rva = reader.u32();
    debug("Method %s (0x%08X), type=0x%08X", logged(name).c_str(), token, type);
    outcome.result = emit_->DefineMethod(type, name.c_str(), flags, signature.data, signature.length, rva, implFlags,
                                         &outcome.produced);
    details.add("  Name      = %s", logged(name).c_str());
    details.add("  Type      = 0x%08X", type);
    details.add("  Flags     = 0x%08X", flags);
    details.add("  ImplFlags = 0x%08X", implFlags);
    details.add("  RVA       = 0x%08X", rva);
    return succeeded("DefineMethod", token, outcome, details);
}

bool MetadataDelta::Replay::param(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const uint16_t flags = reader.u16();
    const uint16_t sequence = reader.u16();
    const mdToken method = reader.u32();
    const std::u16string name = reader.text();
    const DeltaReader::Blob constant = reader.blob();
    const uint16_t elementType = reader.u16();
    debug("Param (0x%08X)", token);
    outcome.result =
        emit_->DefineParam(method, sequence, name.c_str(), flags, constant.length == 0 ? 0 : elementType,
                           constant.length == 0 ? nullptr : constant.data, constant.length, &outcome.produced);
    return succeeded("DefineParam", token, outcome, details);
}

bool MetadataDelta::Replay::memberRef(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken scope = reader.u32();
    const std::u16string name = reader.text();
    const DeltaReader::Blob signature = reader.blob();
    debug("MemberRef %s (0x%08X), scope=0x%08X", logged(name).c_str(), token, scope);
    outcome.result = emit_->DefineMemberRef(scope, name.c_str(), signature.data, signature.length, &outcome.produced);
    details.add("  Name      = %s", logged(name).c_str());
    details.add("  Import    = 0x%08X", scope);
    return succeeded("DefineMemberRef", token, outcome, details);
}

bool MetadataDelta::Replay::customAttribute(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken owner = reader.u32();
    const mdToken constructor = reader.u32();
    const DeltaReader::Blob value = reader.blob();
    debug("CustomAttribute owner=0x%08X, ctor=0x%08X", owner, constructor);
    outcome.result = emit_->DefineCustomAttribute(owner, constructor, value.data, value.length, &outcome.produced);
    details.add("  ErrorCode = 0x%08X", static_cast<unsigned>(outcome.result));
    details.add("  Owner     = 0x%08X", owner);
    details.add("  ctor      = 0x%08X", constructor);
    return succeeded("DefineCustomAttribute", token, outcome, details);
}

bool MetadataDelta::Replay::fieldMarshal(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken target = reader.u32();
    const DeltaReader::Blob native = reader.blob();
    outcome.result = emit_->SetFieldMarshal(target, native.data, native.length);
    outcome.checked = false;
    return succeeded("SetFieldMarshal", token, outcome, details);
}

bool MetadataDelta::Replay::standAloneSig(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const DeltaReader::Blob signature = reader.blob();
    outcome.result = emit_->GetTokenFromSig(signature.data, signature.length, &outcome.produced);
    return succeeded("GetTokenFromSig", token, outcome, details);
}

bool MetadataDelta::Replay::methodImpl(DeltaReader& reader, mdToken /*token*/) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken type = reader.u32();
    const mdToken body = reader.u32();
    const mdToken declaration = reader.u32();
    outcome.result = emit_->DefineMethodImpl(type, body, declaration);
    outcome.checked = false;
    details.add("  tkBody     = 0x%08X", body);
    details.add("  tkDecl     = 0x%08X", declaration);
    return succeeded("DefineMethodImpl", type, outcome, details);
}

bool MetadataDelta::Replay::moduleRef(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    std::u16string name = reader.text();
    const std::u16string core = util::utf8ToUtf16(MetadataDelta::CORE_LIBRARY_MODULE, 64);
    if (!agentPath_.empty() && name == core) {
        debug("Changing ModuleRef from %s to %s (0x%08X)", logged(name).c_str(), logged(agentPath_).c_str(), token);
        name = agentPath_;
    }
    debug("ModuleRef %s (0x%08X)", logged(name).c_str(), token);
    outcome.result = emit_->DefineModuleRef(name.c_str(), &outcome.produced);
    details.add("  Name      = %s", logged(name).c_str());
    return succeeded("DefineModuleRef", token, outcome, details);
}

bool MetadataDelta::Replay::typeSpec(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const DeltaReader::Blob signature = reader.blob();
    debug("TypeSpec (0x%08X)", token);
    outcome.result = emit_->GetTokenFromTypeSpec(signature.data, signature.length, &outcome.produced);
    return succeeded("GetTokenFromTypeSpec", token, outcome, details);
}

bool MetadataDelta::Replay::implMap(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken method = reader.u32();
    const uint16_t flags = reader.u16();
    const std::u16string importName = reader.text();
    const mdToken module = reader.u32();
    debug("ImplMap %s, method=0x%08X, module=0x%08X", logged(importName).c_str(), method, module);
    outcome.result = emit_->DefinePinvokeMap(method, flags, importName.c_str(), module);
    outcome.checked = false;
    details.add("  Name      = %s", logged(importName).c_str());
    details.add("  Flags     = 0x%08X", flags);
    return succeeded("DefinePinvokeMap", token, outcome, details);
}

bool MetadataDelta::Replay::assemblyRef(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const DeltaReader::Blob key = reader.blob();
    const std::u16string name = reader.text();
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
    if (import_->IsValidToken(token)) {
        outcome.result =
            assembly_->SetAssemblyRefProps(token, key.data, key.length, name.c_str(), &metadata, nullptr, 0, flags);
        outcome.checked = false;
        return succeeded("SetAssemblyRefProps", token, outcome, details);
    }
    outcome.result = assembly_->DefineAssemblyRef(key.data, key.length, name.c_str(), &metadata, nullptr, 0, flags,
                                                  &outcome.produced);
    return succeeded("DefineAssemblyRef", token, outcome, details);
}

bool MetadataDelta::Replay::genericParam(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const uint16_t index = reader.u16();
    const uint16_t flags = reader.u16();
    const mdToken owner = reader.u32();
    const std::u16string name = reader.text();
    debug("GenericParam (0x%08X)", token);
    if (emit2_ == nullptr) {
        severe("DefineGenericParam failed (IMetaDataEmit2 not available)");
        return false;
    }
    outcome.result = emit2_->DefineGenericParam(owner, index, flags, name.c_str(), 0, nullptr, &outcome.produced);
    return succeeded("DefineGenericParam", token, outcome, details);
}

bool MetadataDelta::Replay::methodSpec(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const mdToken parent = reader.u32();
    const DeltaReader::Blob signature = reader.blob();
    debug("MethodSpec (0x%08X)", token);
    if (emit2_ == nullptr) {
        severe("DefineMethodSpec failed (IMetaDataEmit2 not available)");
        return false;
    }
    outcome.result = emit2_->DefineMethodSpec(parent, signature.data, signature.length, &outcome.produced);
    return succeeded("DefineMethodSpec", token, outcome, details);
}

bool MetadataDelta::Replay::methodBody(DeltaReader& reader, mdToken token) {
    const DeltaReader::Blob body = reader.blob();
    const bool cloned = reader.u8() == 1;
    const mdToken method = (token & 0xFFFFFF) | 0x6000000;
    debug("MethodBody isCloned: %d", cloned ? 1 : 0);
    debug("MethodBody 0x%08X", method);
    if (map_ != nullptr) {
        map_->addTransformedMethod(moduleId_, method,
                                   new TransformedMethodValue(new util::Bin(body.data, body.length), cloned));
    }
    return true;
}

bool MetadataDelta::Replay::userString(DeltaReader& reader, mdToken token) {
    Block details;
    Outcome outcome{S_OK, 0, true};
    const DeltaReader::Blob text = reader.blob();
    // The characters and a terminating 0 character.
    if (text.length < 2) throw util::OutOfRangeException();
    const uint32_t count = (text.length - 2) / 2;
    std::u16string characters;
    for (uint32_t i = 0; i < count; ++i) {
        characters.push_back(static_cast<char16_t>(text.data[2 * i] | (text.data[2 * i + 1] << 8)));
    }
    debug("Emitting UserString %s", logged(characters).c_str());
    outcome.result = emit_->DefineUserString(characters.c_str(), count, &outcome.produced);
    details.add("  Value     = %s", logged(characters).c_str());
    return succeeded("DefineUserString", token, outcome, details);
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

bool MetadataDelta::Replay::record(DeltaReader& reader, mdToken token, bool& unknownKind) {
    unknownKind = false;
    const uint32_t code = token >> 24;
    for (const Kind& kind : KINDS) {
        if (kind.code == code) return (this->*kind.apply)(reader, token);
    }
    unknownKind = true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// MetadataDelta

MetadataDelta::MetadataDelta(agent::BaseAgent* agent, util::Bin* delta) : agent_(agent), delta_(delta) {}

MetadataDelta::~MetadataDelta() { delete delta_; }

HRESULT MetadataDelta::apply(util::Log* log, ICorProfilerInfo* info, ModuleID moduleId, TransformedMethodMap* map) {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    const bool debug = flags != nullptr && flags->debugMetaDataDeltaNative;
    DeltaReader reader(delta_ != nullptr ? delta_->getData() : nullptr, delta_ != nullptr ? delta_->getLength() : 0);
    const uint32_t count = reader.compressed();
    if (debug) util::Log::logAt(log, util::Log::DEBUG, "Metadata: Number of changes: %d", static_cast<int>(count));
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
    if (agentPath.isEmpty()) {
        util::Log::logAt(log, util::Log::SEVERE, "GetAgentPath() failed");
        return E_FAIL;
    }
    std::u16string rewrite = util::utf8ToUtf16(agentPath.c_str(), MAX_AGENT_PATH_UNITS);
    if (flags != nullptr && flags->debugDisableModuleRefFixNative) rewrite.clear();

    Replay replay(log, debug, emit.get(), emit2.get(), assembly.get(), import.get(),
                  flags != nullptr && flags->debugDisablePublicKeyFixNative, rewrite, moduleId, map);
    for (uint32_t i = 0; i < count; ++i) {
        const mdToken token = reader.u32();
        bool unknownKind = false;
        if (!replay.record(reader, token, unknownKind)) {
            if (unknownKind) {
                util::Log::logAt(log, util::Log::SEVERE, "EmitMetadata failed: Unknown metadata kind 0x%08X", token);
            } else {
                util::Log::logAt(log, util::Log::DEBUG, "EmitMetadata failed.");
            }
            return E_FAIL;
        }
    }
    return S_OK;
}

}  // namespace technology::dotnet::modules
