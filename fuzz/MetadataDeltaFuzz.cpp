// The metadata delta's replay over arbitrary deltas: a delta that ends early is refused with
// util::OutOfRangeException, and no read leaves the delta (which lies in a buffer of exactly its
// size). The module's metadata reads every text and blob it is given and hands out the next token
// of each table, so that records pass or fail their token checks by the fuzzed tokens.
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/host/Clr.h"
#include "support/FuzzAgent.h"
#include "technology/dotnet/modules/MetadataDelta.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "util/Bin.h"
#include "util/Exceptions.h"

namespace {

using namespace platform::host::clr;

// Sum of everything the overloads of touch read. The value is not compared with anything; volatile
// keeps the compiler from dropping the reads, and unsigned arithmetic lets the sum wrap
// harmlessly.
volatile uint32_t touched = 0;

// Reads each of the length bytes, so that a pointer or length reaching beyond the delta becomes a
// real access that a memory checker can report. A null pointer is skipped whatever the length.
void touch(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; bytes != nullptr && i < length; ++i) touched = touched + bytes[i];
}

// The text carries no length here: the read runs up to the zero character, so a text without one
// runs on past its end. Null counts as empty.
void touch(const WCHAR* text) {
    for (; text != nullptr && *text != 0; ++text) touched = touched + *text;
}

// Token lists end with a zero token, which is how the implements and constraints arrays are walked
// without a count.
void touch(const mdToken* list) {
    for (; list != nullptr && *list != 0; ++list) touched = touched + *list;
}

// Metadata import and emit in one object. Queries about existing rows fail, while definitions read
// their arguments and succeed, so a replay can go on to its later records.
class Metadata : public IMetaDataImport, public IMetaDataEmit2, public IMetaDataAssemblyEmit {
public:
    virtual ~Metadata() = default;
    HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
    // The count is constant because the object is a member of Runtime and dies with it; Release
    // must not delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Odd tokens are valid and even ones are not, so the fuzzed token itself picks the outcome:
    // 0x02000001 passes, 0x02000002 fails. Tokens handed out by made follow the same rule, so
    // every second row of a table is refused.
    BOOL IsValidToken(mdToken tk) override { return (tk & 1) != 0 ? 1 : 0; }
    HRESULT GetTypeDefProps(mdToken, WCHAR*, ULONG, ULONG*, DWORD*, mdToken*) override { return E_FAIL; }
    HRESULT GetMethodProps(mdToken, mdToken*, WCHAR*, ULONG, ULONG*, DWORD*, const uint8_t**, ULONG*, ULONG*,
                           DWORD*) override {
        return E_FAIL;
    }
    HRESULT GetNestedClassProps(mdToken, mdToken*) override { return E_FAIL; }
    HRESULT GetFieldProps(mdToken, mdToken*, WCHAR*, ULONG, ULONG*, DWORD*) override { return E_FAIL; }

    HRESULT DefineTypeRefByName(mdToken, const WCHAR* name, mdToken* out) override { return made(name, 0x01, out); }
    HRESULT DefineTypeDef(const WCHAR* name, DWORD, mdToken, const mdToken implements[], mdToken* out) override {
        touch(implements);
        return made(name, 0x02, out);
    }
    // Shares table 0x02 with DefineTypeDef, so nested and top-level types draw rows from one
    // sequence.
    HRESULT DefineNestedType(const WCHAR* name, DWORD, mdToken, const mdToken implements[], mdToken,
                             mdToken* out) override {
        touch(implements);
        return made(name, 0x02, out);
    }
    HRESULT SetTypeDefProps(mdToken, DWORD, mdToken, const mdToken implements[]) override {
        touch(implements);
        return S_OK;
    }
    HRESULT DefineField(mdToken, const WCHAR* name, DWORD, const uint8_t* sig, ULONG sigLength, DWORD,
                        const void* value, ULONG valueLength, mdToken* out) override {
        touch(sig, sigLength);
        touch(value, valueLength);
        return made(name, 0x04, out);
    }
    HRESULT DefineMethod(mdToken, const WCHAR* name, DWORD, const uint8_t* sig, ULONG sigLength, ULONG, DWORD,
                         mdToken* out) override {
        touch(sig, sigLength);
        return made(name, 0x06, out);
    }
    HRESULT DefineParam(mdToken, ULONG, const WCHAR* name, DWORD, DWORD, const void* value, ULONG valueLength,
                        mdToken* out) override {
        touch(value, valueLength);
        return made(name, 0x08, out);
    }
    HRESULT DefineMemberRef(mdToken, const WCHAR* name, const uint8_t* sig, ULONG sigLength, mdToken* out) override {
        touch(sig, sigLength);
        return made(name, 0x0A, out);
    }
    HRESULT DefineCustomAttribute(mdToken, mdToken, const void* value, ULONG length, mdToken* out) override {
        touch(value, length);
        return made(nullptr, 0x0C, out);
    }
    HRESULT SetFieldMarshal(mdToken, const uint8_t* native, ULONG length) override {
        touch(native, length);
        return S_OK;
    }
    HRESULT GetTokenFromSig(const uint8_t* sig, ULONG length, mdToken* out) override {
        touch(sig, length);
        return made(nullptr, 0x11, out);
    }
    HRESULT DefineMethodImpl(mdToken, mdToken, mdToken) override { return S_OK; }
    HRESULT DefineModuleRef(const WCHAR* name, mdToken* out) override { return made(name, 0x1A, out); }
    HRESULT GetTokenFromTypeSpec(const uint8_t* sig, ULONG length, mdToken* out) override {
        touch(sig, length);
        return made(nullptr, 0x1B, out);
    }
    // Hands out no token, so the name is read here and not through made.
    HRESULT DefinePinvokeMap(mdToken, DWORD, const WCHAR* name, mdToken) override {
        touch(name);
        return S_OK;
    }
    // The length counts characters, not bytes, hence the multiplication: 3 characters of a
    // two-byte WCHAR are 6 bytes. No terminating zero is needed.
    HRESULT DefineUserString(const WCHAR* text, ULONG length, mdToken* out) override {
        touch(text, length * sizeof(WCHAR));
        return made(nullptr, 0x70, out);
    }
    HRESULT DefineMethodSpec(mdToken, const uint8_t* sig, ULONG length, mdToken* out) override {
        touch(sig, length);
        return made(nullptr, 0x2B, out);
    }
    HRESULT DefineGenericParam(mdToken, ULONG, DWORD, const WCHAR* name, DWORD, const mdToken constraints[],
                               mdToken* out) override {
        touch(constraints);
        return made(name, 0x2A, out);
    }
    HRESULT DefineAssemblyRef(const void* key, ULONG keyLength, const WCHAR* name, const ASSEMBLYMETADATA*,
                              const void*, ULONG, DWORD, mdToken* out) override {
        touch(key, keyLength);
        return made(name, 0x23, out);
    }
    HRESULT SetAssemblyRefProps(mdToken, const void* key, ULONG keyLength, const WCHAR* name,
                                const ASSEMBLYMETADATA*, const void*, ULONG, DWORD) override {
        touch(key, keyLength);
        touch(name);
        return S_OK;
    }

private:
    // Reads the name, if there is one, and builds a token with the table in the top byte and the
    // row below it. The increment comes first, so row 0, the nil token, is not the first one
    // given: the first call for table 0x01 yields 0x01000001, the next 0x01000002.
    HRESULT made(const WCHAR* name, uint8_t table, mdToken* out) {
        touch(name);
        *out = (static_cast<mdToken>(table) << 24) | ++rows_[table];
        return S_OK;
    }
    // Last row handed out per table; 256 entries cover every value of the uint8_t index.
    uint32_t rows_[256] = {};
};

// Profiler interface whose one useful answer is the metadata object; the other lookups fail.
class Runtime : public ICorProfilerInfo {
public:
    virtual ~Runtime() = default;
    HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT SetEventMask(DWORD) override { return S_OK; }
    HRESULT ForceGC() override { return S_OK; }
    HRESULT GetFunctionInfo(FunctionID, ClassID*, ModuleID*, mdToken*) override { return E_FAIL; }
    // Each interface is a separate base of Metadata with its own address, so the cast must match
    // the requested id; a bare conversion to IUnknown would also be ambiguous. The module id is
    // ignored.
    HRESULT GetModuleMetaData(ModuleID, DWORD, REFGUID riid, IUnknown** out) override {
        if (riid == IID_IMetaDataImport) {
            *out = static_cast<IMetaDataImport*>(&metadata);
        } else if (riid == IID_IMetaDataEmit || riid == IID_IMetaDataEmit2) {
            *out = static_cast<IMetaDataEmit2*>(&metadata);
        } else if (riid == IID_IMetaDataAssemblyEmit) {
            *out = static_cast<IMetaDataAssemblyEmit*>(&metadata);
        } else {
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    HRESULT GetILFunctionBodyAllocator(ModuleID, IMethodMalloc**) override { return E_FAIL; }
    HRESULT SetILFunctionBody(ModuleID, mdToken, const uint8_t*) override { return E_FAIL; }
    HRESULT GetModuleInfo(ModuleID, const uint8_t**, ULONG, ULONG*, WCHAR[], AssemblyID*) override { return E_FAIL; }
    HRESULT GetCurrentThreadID(ThreadID*) override { return E_FAIL; }
    HRESULT GetThreadContext(ThreadID, ContextID*) override { return E_FAIL; }
    HRESULT GetClassFromObject(ObjectID, ClassID*) override { return E_FAIL; }
    HRESULT GetClassIDInfo(ClassID, ModuleID*, mdToken*) override { return E_FAIL; }
    HRESULT GetTokenAndMetaDataFromFunction(FunctionID, REFGUID, IUnknown**, mdToken*) override { return E_FAIL; }
    HRESULT GetAppDomainInfo(AppDomainID, ULONG, ULONG*, WCHAR[], uint32_t*) override { return E_FAIL; }
    HRESULT GetObjectSize(ObjectID, ULONG*) override { return E_FAIL; }
    // S_FALSE is a success code meaning "not an array", unlike the E_FAIL of the other lookups.
    HRESULT IsArrayClass(ClassID, CorElementType*, ClassID*, ULONG*) override { return S_FALSE; }

    Metadata metadata;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Accepts up to 1048576 bytes, which also keeps the later cast of size to uint32_t exact.
    if (size > 1 << 20) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    // Built on the first input and shared by all later ones.
    static technology::dotnet::modules::TransformedMethodMap map(agent.getLog());
    // New for each input, so the row counters start at zero and the same bytes meet the same
    // tokens on every run.
    Runtime runtime;
    // The Bin holds a copy; the replay reads the copy of exactly the delta's size.
    auto* delta = new util::Bin(data, static_cast<uint32_t>(size));
    technology::dotnet::modules::MetadataDelta replay(&agent, delta);
    // Only the refusal of a short delta is caught; any other exception leaves the target and ends
    // the run.
    try {
        replay.apply(agent.getLog(), &runtime, 0x1000, &map);
    } catch (const util::OutOfRangeException&) {
        // A delta that ends early.
    }
    // Reached after a complete replay and after a refused one, because the static map outlives
    // this input.
    map.cleanup();
    return 0;
}
