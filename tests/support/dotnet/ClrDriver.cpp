/*
 * Plays the .NET runtime's side of the profiling interfaces, so a profiler library can be loaded
 * and driven without a runtime. ClrDriver copies the library, loads the copy and creates its
 * profiler through the class factory. ClrRuntimeInfo answers the profiler's questions about
 * functions, modules, classes and stacks from tables filled beforehand, and keeps the method
 * bodies it installs. ClrModuleMetadata stands for a module's metadata: it writes emit calls down
 * as lines of text and hands out new tokens. ClrRuntimeInfo guards its tables with one mutex,
 * which its methods release before they call back into the profiler or into one another.
 */
#include "support/dotnet/ClrDriver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "platform/Thread.h"
#include "platform/host/Clr.h"
#include "util/Utf8.h"

namespace testsupport {

using namespace platform::host::clr;

namespace {

// The two types share a layout but are unrelated to the compiler, so the bytes are copied instead
// of the pointer being cast; the assertion stops the build if the sizes ever differ.
QvGuid toQvGuid(const GUID& guid) {
    QvGuid converted{};
    static_assert(sizeof(converted) == sizeof(guid), "identifiers have one layout");
    std::memcpy(&converted, &guid, sizeof(converted));
    return converted;
}

// On failure function is null and error names the export, so callers chained with && keep the name
// of the first one missing.
template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) error = std::string("no export ") + name;
    return function != nullptr;
}

}  // namespace

namespace {

// Writes two lower-case digits per byte, high half first: 0x2A gives "2a". Null gives empty text
// whatever the length, which is why calls that take a constant value also write its length down.
std::string hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length && bytes != nullptr; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Ten characters and a terminator fit the buffer. Flags are printed with it too, so they appear in
// the same 0x form as tokens.
std::string token(mdToken value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A null name is printed without quotes and an empty one as "", so the two can be told apart in
// the recorded calls.
std::string text(const WCHAR* value) { return value == nullptr ? "null" : "\"" + util::utf16ToUtf8(value, -1) + "\""; }

// As the runtime copies a name: at most capacity units with the terminator; *length the units
// the whole name needs with it.
void copyName(const std::string& utf8, WCHAR* out, ULONG capacity, ULONG* length) {
    const std::u16string name = util::utf8ToUtf16(utf8.c_str(), utf8.size() + 1);
    if (out != nullptr && capacity > 0) {
        // One unit is kept for the terminator: "Orders" with a capacity of 4 is copied as "Ord",
        // while *length becomes 7 so the caller can retry with enough room.
        const size_t copied = std::min<size_t>(name.size(), capacity - 1);
        std::memcpy(out, name.data(), copied * sizeof(WCHAR));
        out[copied] = 0;
    }
    if (length != nullptr) *length = static_cast<ULONG>(name.size() + 1);
}

// The list ends at a zero token, not at a count; null and an empty list both print as [].
std::string tokens(const mdToken* list) {
    if (list == nullptr) return "[]";
    std::string out = "[";
    for (const mdToken* t = list; *t != 0; ++t) out += (t == list ? "" : " ") + token(*t);
    return out + "]";
}

// The interfaces share one reference count: the module's metadata lives as long as the runtime.
template <typename Interface>
class Unowned : public Interface {
public:
    // The count is a constant 1 and Release destroys nothing: the objects are members of
    // Interfaces and go away with their ClrModuleMetadata, however often a caller releases them.
    virtual ~Unowned() = default;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

}  // namespace

// The four interface objects of one module, held by value, each with a reference to the owner that
// keeps the state. What Emit and Assembly define is only written down and numbered; it does not
// become readable through Import.
struct ClrModuleMetadata::Interfaces {
    explicit Interfaces(ClrModuleMetadata& owner)
        : import(owner), emit(owner), assemblyImport(owner), assembly(owner) {}

    class Import : public Unowned<IMetaDataImport> {
    public:
        explicit Import(ClrModuleMetadata& owner) : owner_(owner) {}
        // Always refused, so one interface cannot be reached from another here; callers obtain
        // each through interfaceFor.
        HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
        // Answers from the list of existing tokens alone; a type or method being known by name
        // does not make its token valid here.
        BOOL IsValidToken(mdToken tk) override { return owner_.isExisting(tk) ? 1 : 0; }
        HRESULT GetTypeDefProps(mdToken td, WCHAR* name, ULONG capacity, ULONG* length, DWORD* flags,
                                mdToken* extends) override {
            std::string known;
            if (!owner_.typeOf(td, known)) return E_FAIL;
            copyName(known, name, capacity, length);
            DWORD knownFlags = 0;
            mdToken enclosing = 0;
            // The result is not checked: a type known by its name alone is still a success. The
            // base type is reported as 0 for every type.
            owner_.typeFlagsOf(td, knownFlags, enclosing);
            if (flags != nullptr) *flags = knownFlags;
            if (extends != nullptr) *extends = 0;
            return S_OK;
        }
        HRESULT GetNestedClassProps(mdToken nested, mdToken* enclosing) override {
            DWORD flags = 0;
            mdToken outer = 0;
            // An encloser of 0 means a top-level type, for which the call fails just as it does
            // for an unknown one.
            if (!owner_.typeFlagsOf(nested, flags, outer) || outer == 0) return E_FAIL;
            if (enclosing != nullptr) *enclosing = outer;
            return S_OK;
        }
        HRESULT GetFieldProps(mdToken field, mdToken* type, WCHAR* name, ULONG capacity, ULONG* length,
                              DWORD* attributes) override {
            std::string known;
            mdToken owner = 0;
            DWORD flags = 0;
            if (!owner_.fieldOf(field, owner, known, flags)) return E_FAIL;
            if (type != nullptr) *type = owner;
            copyName(known, name, capacity, length);
            if (attributes != nullptr) *attributes = flags;
            return S_OK;
        }
        HRESULT GetMethodProps(mdToken mb, mdToken* type, WCHAR* name, ULONG capacity, ULONG* length, DWORD* attributes,
                               const uint8_t** signature, ULONG* signatureLength, ULONG* rva,
                               DWORD* implFlags) override {
            std::string known;
            mdToken owner = 0;
            if (!owner_.methodOf(mb, owner, known)) return E_FAIL;
            if (type != nullptr) *type = owner;
            copyName(known, name, capacity, length);
            // Only the owner and the name are known of a method; the rest reads as zero, with a
            // null signature of length 0.
            if (attributes != nullptr) *attributes = 0;
            if (signature != nullptr) *signature = nullptr;
            if (signatureLength != nullptr) *signatureLength = 0;
            if (rva != nullptr) *rva = 0;
            if (implFlags != nullptr) *implFlags = 0;
            return S_OK;
        }

    private:
        ClrModuleMetadata& owner_;
    } import;

    // Puts each call's arguments into one line of text for the owner's record. Calls that produce
    // a token go through define with the number of their metadata table; those that produce none
    // go straight to record. Arguments keep the order of the text built here, so changing a line's
    // form changes what tests read back.
    class Emit : public Unowned<IMetaDataEmit2> {
    public:
        explicit Emit(ClrModuleMetadata& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
        HRESULT DefineTypeRefByName(mdToken scope, const WCHAR* name, mdToken* ptr) override {
            return define("DefineTypeRefByName", token(scope) + " " + text(name), 0x01, ptr);
        }
        HRESULT DefineTypeDef(const WCHAR* name, DWORD flags, mdToken extends, const mdToken implements[],
                              mdToken* ptd) override {
            return define("DefineTypeDef", text(name) + " " + token(flags) + " " + token(extends) + " " + tokens(implements),
                          0x02, ptd);
        }
        HRESULT DefineNestedType(const WCHAR* name, DWORD flags, mdToken extends, const mdToken implements[],
                                 mdToken encloser, mdToken* ptd) override {
            // Shares table 0x02 with DefineTypeDef, so both draw from one row sequence: a nested
            // type defined after one top-level type gets 0x02000002.
            return define("DefineNestedType", text(name) + " " + token(flags) + " " + token(extends) + " " +
                                                  tokens(implements) + " " + token(encloser),
                          0x02, ptd);
        }
        HRESULT SetTypeDefProps(mdToken td, DWORD flags, mdToken extends, const mdToken implements[]) override {
            return owner_.record("SetTypeDefProps", token(td) + " " + token(flags) + " " + token(extends) + " " +
                                                        tokens(implements),
                                 nullptr);
        }
        HRESULT DefineField(mdToken td, const WCHAR* name, DWORD flags, const uint8_t* sig, ULONG sigLength,
                            DWORD type, const void* value, ULONG valueLength, mdToken* pmd) override {
            // Flags are printed in hex but the constant's type and length in decimal. The length
            // comes last because the hex of a null value is empty and would hide what was passed.
            return define("DefineField", token(td) + " " + text(name) + " " + token(flags) + " " + hex(sig, sigLength) +
                                             " " + std::to_string(type) + " " + hex(value, valueLength) + " " +
                                             std::to_string(valueLength),
                          0x04, pmd);
        }
        HRESULT DefineMethod(mdToken td, const WCHAR* name, DWORD flags, const uint8_t* sig, ULONG sigLength,
                             ULONG rva, DWORD implFlags, mdToken* pmd) override {
            return define("DefineMethod", token(td) + " " + text(name) + " " + token(flags) + " " + hex(sig, sigLength) +
                                              " " + token(rva) + " " + token(implFlags),
                          0x06, pmd);
        }
        HRESULT DefineParam(mdToken md, ULONG sequence, const WCHAR* name, DWORD flags, DWORD type, const void* value,
                            ULONG valueLength, mdToken* ppd) override {
            return define("DefineParam", token(md) + " " + std::to_string(sequence) + " " + text(name) + " " +
                                             token(flags) + " " + std::to_string(type) + " " + hex(value, valueLength) +
                                             " " + std::to_string(valueLength),
                          0x08, ppd);
        }
        HRESULT DefineMemberRef(mdToken import, const WCHAR* name, const uint8_t* sig, ULONG sigLength,
                                mdToken* pmr) override {
            return define("DefineMemberRef", token(import) + " " + text(name) + " " + hex(sig, sigLength), 0x0A, pmr);
        }
        HRESULT DefineCustomAttribute(mdToken owner, mdToken ctor, const void* value, ULONG length,
                                      mdToken* pcv) override {
            return define("DefineCustomAttribute", token(owner) + " " + token(ctor) + " " + hex(value, length), 0x0C,
                          pcv);
        }
        HRESULT SetFieldMarshal(mdToken tk, const uint8_t* native, ULONG length) override {
            return owner_.record("SetFieldMarshal", token(tk) + " " + hex(native, length), nullptr);
        }
        HRESULT GetTokenFromSig(const uint8_t* sig, ULONG length, mdToken* pmsig) override {
            // Nothing is looked up: the same signature passed twice gets two tokens. The same
            // holds for type specifications and user strings.
            return define("GetTokenFromSig", hex(sig, length), 0x11, pmsig);
        }
        HRESULT DefineMethodImpl(mdToken td, mdToken body, mdToken declaration) override {
            return owner_.record("DefineMethodImpl", token(td) + " " + token(body) + " " + token(declaration), nullptr);
        }
        HRESULT DefineModuleRef(const WCHAR* name, mdToken* pmur) override {
            return define("DefineModuleRef", text(name), 0x1A, pmur);
        }
        HRESULT GetTokenFromTypeSpec(const uint8_t* sig, ULONG length, mdToken* ptypespec) override {
            return define("GetTokenFromTypeSpec", hex(sig, length), 0x1B, ptypespec);
        }
        HRESULT DefinePinvokeMap(mdToken tk, DWORD flags, const WCHAR* importName, mdToken module) override {
            return owner_.record("DefinePinvokeMap", token(tk) + " " + token(flags) + " " + text(importName) + " " +
                                                         token(module),
                                 nullptr);
        }
        HRESULT DefineUserString(const WCHAR* value, ULONG length, mdToken* pstk) override {
            // The string comes with a length and need not be terminated, so exactly that many
            // units are copied before the conversion, which is given no length. A null value
            // becomes empty text, yet the length printed is the one passed in.
            const std::u16string counted(value != nullptr ? value : u"", value != nullptr ? length : 0);
            return define("DefineUserString", "\"" + util::utf16ToUtf8(counted.c_str(), -1) + "\" " + std::to_string(length),
                          0x70, pstk);
        }
        HRESULT DefineMethodSpec(mdToken parent, const uint8_t* sig, ULONG length, mdToken* pmi) override {
            return define("DefineMethodSpec", token(parent) + " " + hex(sig, length), 0x2B, pmi);
        }
        HRESULT DefineGenericParam(mdToken tk, ULONG sequence, DWORD flags, const WCHAR* name, DWORD reserved,
                                   const mdToken constraints[], mdToken* pgp) override {
            return define("DefineGenericParam", token(tk) + " " + std::to_string(sequence) + " " + token(flags) + " " +
                                                    text(name) + " " + std::to_string(reserved) + " " +
                                                    tokens(constraints),
                          0x2A, pgp);
        }

    private:
        // Works in three steps: record writes the line and decides the result, a row is taken only
        // on success, and a second record with an empty name appends the token. The first
        // DefineModuleRef of "lib" thus reads DefineModuleRef("lib") -> 0x1A000001. On failure
        // made stays 0, so no row is used up, nothing is appended, and the caller reads a zero
        // token.
        HRESULT define(const char* name, const std::string& arguments, uint8_t table, mdToken* produced) {
            mdToken made = 0;
            const HRESULT result = owner_.record(name, arguments, &made);
            if (result == S_OK) made = owner_.define(table);
            owner_.record("", "", &made);
            if (produced != nullptr) *produced = made;
            return result;
        }
        ClrModuleMetadata& owner_;
    } emit;

    // Describes the module's own assembly. Each getter first asks readResult under its own name,
    // and the assembly's data is handed out only when that gives S_OK.
    class AssemblyImport : public Unowned<IMetaDataAssemblyImport> {
    public:
        explicit AssemblyImport(ClrModuleMetadata& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
        HRESULT GetAssemblyFromScope(mdToken* assembly) override {
            const HRESULT result = owner_.readResult("GetAssemblyFromScope");
            // Table 0x20, row 1: a module's metadata has at most one assembly row, so the token
            // can be fixed, and GetAssemblyProps can ignore the one it is given.
            if (result == S_OK && assembly != nullptr) *assembly = 0x20000001;
            return result;
        }
        HRESULT GetAssemblyProps(mdToken, const void** key, ULONG* keyLength, ULONG* hash, WCHAR* name, ULONG capacity,
                                 ULONG* nameLength, ASSEMBLYMETADATA* data, DWORD* flags) override {
            const HRESULT result = owner_.readResult("GetAssemblyProps");
            if (result != S_OK) return result;
            const ClrModuleMetadata::Assembly& assembly = owner_.assembly();
            // An empty key is reported as a null pointer with length 0.
            if (key != nullptr) *key = assembly.publicKey.empty() ? nullptr : assembly.publicKey.data();
            if (keyLength != nullptr) *keyLength = static_cast<ULONG>(assembly.publicKey.size());
            if (hash != nullptr) *hash = assembly.hashAlgorithm;
            copyName(assembly.name, name, capacity, nameLength);
            if (data != nullptr) {
                data->usMajorVersion = assembly.version[0];
                data->usMinorVersion = assembly.version[1];
                data->usBuildNumber = assembly.version[2];
                data->usRevisionNumber = assembly.version[3];
                // cbLocale is the buffer's capacity on the way in and the needed length on the way
                // out. The separate variable lets an empty locale report 0, where copyName would
                // count 1 for the terminator; "en-US" reports 6.
                ULONG localeLength = 0;
                copyName(assembly.locale, data->szLocale, data->cbLocale, &localeLength);
                data->cbLocale = assembly.locale.empty() ? 0 : localeLength;
                data->ulProcessor = 0;
                data->ulOS = 0;
            }
            if (flags != nullptr) *flags = assembly.flags;
            return S_OK;
        }

    private:
        ClrModuleMetadata& owner_;
    } assemblyImport;

    // Records references to other assemblies. Both methods share describe, so defining a reference
    // and changing it later leave arguments of the same form behind.
    class Assembly : public Unowned<IMetaDataAssemblyEmit> {
    public:
        explicit Assembly(ClrModuleMetadata& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
        HRESULT DefineAssemblyRef(const void* key, ULONG keyLength, const WCHAR* name, const ASSEMBLYMETADATA* data,
                                  const void* hash, ULONG hashLength, DWORD flags, mdToken* pmdar) override {
            // The same three steps as Emit::define: record, take a row on success, then complete
            // the line with the token.
            mdToken made = 0;
            const HRESULT result = owner_.record("DefineAssemblyRef", describe(key, keyLength, name, data, hash, hashLength, flags), &made);
            if (result == S_OK) made = owner_.define(0x23);
            owner_.record("", "", &made);
            if (pmdar != nullptr) *pmdar = made;
            return result;
        }
        HRESULT SetAssemblyRefProps(mdToken ar, const void* key, ULONG keyLength, const WCHAR* name,
                                    const ASSEMBLYMETADATA* data, const void* hash, ULONG hashLength,
                                    DWORD flags) override {
            return owner_.record("SetAssemblyRefProps",
                                 token(ar) + " " + describe(key, keyLength, name, data, hash, hashLength, flags), nullptr);
        }

    private:
        static std::string describe(const void* key, ULONG keyLength, const WCHAR* name, const ASSEMBLYMETADATA* data,
                                    const void* hash, ULONG hashLength, DWORD flags) {
            std::string version = "null";
            if (data != nullptr) {
                version = std::to_string(data->usMajorVersion) + "." + std::to_string(data->usMinorVersion) + "." +
                          std::to_string(data->usBuildNumber) + "." + std::to_string(data->usRevisionNumber) +
                          (data->szLocale == nullptr && data->ulProcessor == 0 && data->ulOS == 0 ? "" : " +culture");
            }
            return hex(key, keyLength) + " " + text(name) + " " + version + " " + hex(hash, hashLength) + " " +
                   token(flags);
        }
        ClrModuleMetadata& owner_;
    } assembly;
};

// Rows count from 1 because a token with row 0 is the nil token of its table; the first type is
// therefore 0x02000001. The interface objects only store the reference to this object, which is
// still being constructed when they get it.
ClrModuleMetadata::ClrModuleMetadata() : interfaces_(std::make_unique<Interfaces>(*this)) {
    for (uint32_t& row : nextRow_) row = 1;
}

// Defined here, where Interfaces is complete, as the unique_ptr needs the full type to destroy it.
ClrModuleMetadata::~ClrModuleMetadata() = default;

// The withheld list is checked first, so a test can play a runtime that lacks an interface.
// IMetaDataEmit and IMetaDataEmit2 are served by one object but withheld separately: withholding
// the second still leaves the first. Null means not available.
IUnknown* ClrModuleMetadata::interfaceFor(const GUID& riid) {
    for (const GUID& withheld : withheld_) {
        if (withheld == riid) return nullptr;
    }
    if (riid == IID_IMetaDataImport) return &interfaces_->import;
    if (riid == IID_IMetaDataEmit || riid == IID_IMetaDataEmit2) return &interfaces_->emit;
    if (riid == IID_IMetaDataAssemblyEmit) return &interfaces_->assembly;
    if (riid == IID_IMetaDataAssemblyImport) return &interfaces_->assemblyImport;
    return nullptr;
}

bool ClrModuleMetadata::typeOf(mdToken type, std::string& name) const {
    auto found = types_.find(type);
    if (found == types_.end()) return false;
    name = found->second;
    return true;
}

bool ClrModuleMetadata::methodOf(mdToken method, mdToken& type, std::string& name) const {
    auto found = methods_.find(method);
    if (found == methods_.end()) return false;
    type = found->second.first;
    name = found->second.second;
    return true;
}

void ClrModuleMetadata::withhold(const GUID& riid) { withheld_.push_back(riid); }

// The table goes into the top byte and the row into the lower three; each table counts its own
// rows. The second call for table 0x06 gives 0x06000002. table is used as an index, so it must lie
// within nextRow_.
mdToken ClrModuleMetadata::define(uint8_t table) { return (static_cast<mdToken>(table) << 24) | nextRow_[table]++; }

bool ClrModuleMetadata::isExisting(mdToken value) const {
    for (mdToken existing : existing_) {
        if (existing == value) return true;
    }
    return false;
}

HRESULT ClrModuleMetadata::record(const std::string& name, const std::string& arguments, const mdToken* produced) {
    // An empty name completes the line just recorded with the token it produced.
    if (name.empty()) {
        // A zero token comes from a failed call, whose line stays as it is.
        if (!calls_.empty() && produced != nullptr && *produced != 0) calls_.back() += " -> " + token(*produced);
        return S_OK;
    }
    // failing_ is not cleared, so every further call of that name fails as well. When it is empty
    // it matches nothing, since empty names have already returned. The failed call is still
    // written down, with its arguments.
    if (name == failing_) {
        calls_.push_back(name + "(" + arguments + ") failed");
        return failResult_;
    }
    calls_.push_back(name + "(" + arguments + ")");
    return S_OK;
}

// Hands out the memory for new method bodies and remembers each block's size. Blocks are kept
// until the allocator is destroyed with its owner, as nothing here gives one back earlier.
class ClrRuntimeInfo::Allocator final : public IMethodMalloc {
public:
    explicit Allocator(ClrRuntimeInfo& owner) : owner_(owner) {}
    HRESULT QueryInterface(REFGUID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void* Alloc(ULONG cb) override {
        std::lock_guard<std::mutex> hold(owner_.mutex_);
        if (owner_.failAllocations_) return nullptr;
        // Each block is a string of its own on the heap because its address must not change: a
        // short string keeps its characters inside the object, and they would move when blocks_
        // grows.
        auto memory = std::make_unique<std::string>(cb, '\0');
        blocks_.push_back(std::move(memory));
        std::string& block = *blocks_.back();
        // This entry is what makes SetILFunctionBody accept the address.
        owner_.allocations_[reinterpret_cast<const uint8_t*>(block.data())] = std::string();
        sizes_[reinterpret_cast<const uint8_t*>(block.data())] = cb;
        return block.data();
    }
    // The caller holds the owner's mutex, under which Alloc records the sizes.
    size_t sizeOf(const uint8_t* block) const {
        auto found = sizes_.find(block);
        // 0 stands for an address that Alloc did not return.
        return found != sizes_.end() ? found->second : 0;
    }

private:
    ClrRuntimeInfo& owner_;
    std::vector<std::unique_ptr<std::string>> blocks_;
    std::map<const uint8_t*, size_t> sizes_;
};

ClrRuntimeInfo::ClrRuntimeInfo() : allocator_(std::make_unique<Allocator>(*this)) {}

ClrRuntimeInfo::ClrRuntimeInfo(const Settings& settings)
    : settings_(settings), allocator_(std::make_unique<Allocator>(*this)) {}

ClrRuntimeInfo::~ClrRuntimeInfo() = default;

HRESULT ClrRuntimeInfo::GetFunctionInfo(FunctionID functionId, ClassID* pClassId, ModuleID* pModuleId,
                                        mdToken* pToken) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = functions_.find(functionId);
    if (found == functions_.end()) return E_FAIL;
    // No class is kept for a function, so the caller reads 0 and has to go by module and token.
    if (pClassId != nullptr) *pClassId = 0;
    if (pModuleId != nullptr) *pModuleId = found->second.first;
    if (pToken != nullptr) *pToken = found->second.second;
    return S_OK;
}

// ppOut must not be null. An unknown module is no error, since metadata creates an entry for it;
// the call fails only when the interface is withheld or not one of those served. The mutex is not
// taken here because metadata takes it.
HRESULT ClrRuntimeInfo::GetModuleMetaData(ModuleID moduleId, DWORD /*dwOpenFlags*/, const GUID& riid,
                                          IUnknown** ppOut) {
    *ppOut = metadata(moduleId).interfaceFor(riid);
    return *ppOut != nullptr ? S_OK : E_NOINTERFACE;
}

HRESULT ClrRuntimeInfo::GetILFunctionBodyAllocator(ModuleID /*moduleId*/, IMethodMalloc** ppMalloc) {
    *ppMalloc = allocator_.get();
    // Every module gets the same allocator, and no reference is added for the caller.
    return S_OK;
}

// Accepts only an address that Alloc returned, so a pointer into the middle of a block fails as
// well. The whole block is copied as it stands now, including any part the profiler left zero, and
// later writes to the block do not change the recorded body.
HRESULT ClrRuntimeInfo::SetILFunctionBody(ModuleID moduleId, mdToken methodid, const uint8_t* pbNewILMethodHeader) {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t size = allocator_->sizeOf(pbNewILMethodHeader);
    if (allocations_.find(pbNewILMethodHeader) == allocations_.end()) return E_FAIL;
    installed_.push_back(InstalledBody{moduleId, methodid,
                                       std::string(reinterpret_cast<const char*>(pbNewILMethodHeader), size)});
    return S_OK;
}

// Creates the module's metadata on first use. The mutex covers only the lookup; the reference
// outlives it because the object sits behind a unique_ptr and does not move as the map grows.
// Callers must not hold mutex_, which is not recursive.
ClrModuleMetadata& ClrRuntimeInfo::metadata(ModuleID moduleId) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::unique_ptr<ClrModuleMetadata>& entry = metadata_[moduleId];
    if (entry == nullptr) entry = std::make_unique<ClrModuleMetadata>();
    return *entry;
}

void ClrRuntimeInfo::addFunction(FunctionID functionId, ModuleID moduleId, mdToken methodToken) {
    std::lock_guard<std::mutex> hold(mutex_);
    functions_[functionId] = {moduleId, methodToken};
}

void ClrRuntimeInfo::addModule(ModuleID moduleId, const std::string& path, AssemblyID assemblyId) {
    std::lock_guard<std::mutex> hold(mutex_);
    modules_[moduleId] = {util::utf8ToUtf16(path.c_str(), path.size() + 1), assemblyId};
}

HRESULT ClrRuntimeInfo::GetModuleInfo(ModuleID moduleId, const uint8_t** ppBaseLoadAddress, ULONG cchName,
                                      ULONG* pcchName, WCHAR szName[], AssemblyID* pAssemblyId) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = modules_.find(moduleId);
    if (found == modules_.end()) return E_FAIL;
    const std::u16string& name = found->second.first;
    // As the runtime: as much of the name as fits, terminated; the length needed with the terminator.
    if (szName != nullptr && cchName > 0) {
        const size_t copied = std::min<size_t>(name.size(), cchName - 1);
        std::memcpy(szName, name.data(), copied * sizeof(WCHAR));
        szName[copied] = 0;
    }
    if (pcchName != nullptr) *pcchName = static_cast<ULONG>(name.size() + 1);
    // An invented address that differs from module to module: module 2 is at 0x10002000.
    if (ppBaseLoadAddress != nullptr) *ppBaseLoadAddress = reinterpret_cast<const uint8_t*>(0x10000000 + moduleId * 0x1000);
    if (pAssemblyId != nullptr) *pAssemblyId = found->second.second;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetCurrentThreadID(ThreadID* pThreadId) {
    // The id is the platform's own id of the calling thread, so it names the thread the profiler
    // is really running on.
    if (pThreadId != nullptr) *pThreadId = static_cast<ThreadID>(platform::currentThreadId());
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetThreadContext(ThreadID threadId, ContextID* pContextId) {
    // Derived from the thread, so one thread keeps one context: thread 5 has context 0x105, and
    // the two ids are never equal.
    if (pContextId != nullptr) *pContextId = threadId + 0x100;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetClassFromObject(ObjectID objectId, ClassID* pClassId) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = objects_.find(objectId);
    if (found == objects_.end()) return E_FAIL;
    if (pClassId != nullptr) *pClassId = found->second;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetClassIDInfo(ClassID classId, ModuleID* pModuleId, mdToken* pTypeDefToken) {
    // Classes of the heap come first and are looked up without the mutex; those given to addObject
    // answer only for ids the heap does not know.
    if (const ClrHeap::Class* known = heap_.findClass(classId)) {
        if (pModuleId != nullptr) *pModuleId = known->module;
        if (pTypeDefToken != nullptr) *pTypeDefToken = known->typeDef;
        return S_OK;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = classes_.find(classId);
    if (found == classes_.end()) return E_FAIL;
    if (pModuleId != nullptr) *pModuleId = found->second.first;
    if (pTypeDefToken != nullptr) *pTypeDefToken = found->second.second;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetTokenAndMetaDataFromFunction(FunctionID functionId, const GUID& riid, IUnknown** ppImport,
                                                        mdToken* pToken) {
    ModuleID moduleId = 0;
    mdToken methodToken = 0;
    // GetFunctionInfo and metadata each take and release the mutex themselves, so holding it
    // across them would deadlock. The caller's pointers are written only after both lookups have
    // succeeded.
    const HRESULT result = GetFunctionInfo(functionId, nullptr, &moduleId, &methodToken);
    if (result != S_OK) return result;
    IUnknown* import = metadata(moduleId).interfaceFor(riid);
    if (import == nullptr) return E_NOINTERFACE;
    if (ppImport != nullptr) *ppImport = import;
    if (pToken != nullptr) *pToken = methodToken;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetAppDomainInfo(AppDomainID appDomainId, ULONG cchName, ULONG* pcchName, WCHAR szName[],
                                         uint32_t* pProcessId) {
    std::string name;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = appDomains_.find(appDomainId);
        if (found == appDomains_.end()) return E_FAIL;
        // Copied out so that the conversion to UTF-16 runs without the lock.
        name = found->second;
    }
    copyName(name, szName, cchName, pcchName);
    if (pProcessId != nullptr) *pProcessId = 1;
    return S_OK;
}

// Reports the stack given to setStack whichever thread is asked for. A callback result other than
// S_OK ends the walk early, yet the call itself still returns S_OK.
HRESULT ClrRuntimeInfo::DoStackSnapshot(ThreadID, StackSnapshotCallback callback, DWORD, void* clientData,
                                        const uint8_t*, ULONG) {
    stackWalks_.fetch_add(1);
    std::vector<FunctionID> frames;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The frames are copied because the callback must run without the mutex: it may ask
        // GetFunctionInfo about a frame, which takes the same one.
        frames = stack_;
    }
    for (FunctionID frame : frames) {
        // The instruction pointer is made up from the id: function 7 is reported at 0x1007.
        if (callback(frame, 0x1000 + frame, 0, 0, nullptr, clientData) != S_OK) break;
    }
    return S_OK;
}

// Registers the class along with the object, so GetClassFromObject followed by GetClassIDInfo
// leads to the type's token. A later object with the same class id replaces the class's module and
// token.
void ClrRuntimeInfo::addObject(ObjectID objectId, ClassID classId, ModuleID moduleId, mdToken typeDef) {
    std::lock_guard<std::mutex> hold(mutex_);
    objects_[objectId] = classId;
    classes_[classId] = {moduleId, typeDef};
}

void ClrRuntimeInfo::addAppDomain(AppDomainID appDomainId, const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    appDomains_[appDomainId] = name;
}

void ClrRuntimeInfo::setStack(const std::vector<FunctionID>& frames) {
    std::lock_guard<std::mutex> hold(mutex_);
    stack_ = frames;
}

// Returns a copy, so a test can look at the bodies while other threads install more.
std::vector<ClrRuntimeInfo::InstalledBody> ClrRuntimeInfo::installedBodies() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return installed_;
}

// The settings decide which versions exist: answersVersion1 covers both the first and the second
// interface, answersVersion3 the third, and IUnknown is always answered. The out pointer is
// cleared first, so a refused caller finds null.
HRESULT ClrRuntimeInfo::QueryInterface(const GUID& riid, void** ppvObject) {
    *ppvObject = nullptr;
    if (riid == IID_IUnknown || (riid == IID_ICorProfilerInfo3 && settings_.answersVersion3) ||
        ((riid == IID_ICorProfilerInfo || riid == IID_ICorProfilerInfo2) && settings_.answersVersion1)) {
        *ppvObject = static_cast<ICorProfilerInfo3*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT ClrRuntimeInfo::SetEventMask(DWORD dwEvents) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Recorded before the result is known to the caller, so a mask the settings make fail shows up
    // in masks too.
    masks_.push_back(dwEvents);
    return settings_.setEventMaskResult;
}

// Counts the call before the gate, so a test can see that a collection has begun while the gate
// holds it. The heap is walked only when the settings let the call succeed and a walker is set.
// The mutex is not held, so the walker's callbacks can ask for class information meanwhile.
HRESULT ClrRuntimeInfo::ForceGC() {
    forcedCollections_.fetch_add(1);
    if (Gate* gate = collectionGate_.load()) gate->holdInside();
    if (settings_.forceGcResult == S_OK) {
        if (ICorProfilerCallback2* walker = walker_.load()) walkHeap(walker);
    }
    return settings_.forceGcResult;
}

HRESULT ClrRuntimeInfo::GetRuntimeInformation(USHORT* pClrInstanceId, COR_PRF_RUNTIME_TYPE* pRuntimeType,
                                              USHORT* pMajorVersion, USHORT* pMinorVersion, USHORT* pBuildNumber,
                                              USHORT* pQFEVersion) {
    // With a failing result the caller's variables stay untouched.
    if (settings_.runtimeInformationResult != S_OK) return settings_.runtimeInformationResult;
    if (pClrInstanceId != nullptr) *pClrInstanceId = 0;
    if (pRuntimeType != nullptr) *pRuntimeType = settings_.runtimeType;
    if (pMajorVersion != nullptr) *pMajorVersion = settings_.major;
    if (pMinorVersion != nullptr) *pMinorVersion = settings_.minor;
    if (pBuildNumber != nullptr) *pBuildNumber = settings_.build;
    if (pQFEVersion != nullptr) *pQFEVersion = settings_.qfe;
    return S_OK;
}

std::vector<ClrRuntimeInfo::DWORD> ClrRuntimeInfo::masks() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return masks_;
}

// Loads a private copy of the library: dlopen returns the existing instance when the same file is
// loaded already, while a copy is a different file and gets its own static data. Failures are kept
// in error_ and leave library_ unset, so a caller has to check before using the driver.
ClrDriver::ClrDriver(const std::string& library) : directory_(std::make_unique<ScratchDirectory>("qvclr")) {
    path_ = directory_->file("libqvagentcore.so");
    const std::string bytes = readWholeFile(library);
    if (bytes.empty() || !writeWholeFile(path_, bytes)) {
        error_ = "cannot copy " + library;
        return;
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a reason, and not at some later call;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for others.
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : "dlopen failed";
        return;
    }
    // library_ is set only after all five exports are found, so a set library_ means that each
    // entry point can be called. The chain stops at the first missing export, the one error_ then
    // names.
    if (resolve(handle, "DllGetClassObject", getClassObject_, error_) &&
        resolve(handle, "DllCanUnloadNow", canUnloadNow_, error_) &&
        resolve(handle, "DllRegisterServer", registerServer_, error_) &&
        resolve(handle, "DllUnregisterServer", unregisterServer_, error_) &&
        resolve(handle, "DllMain", entryPoint_, error_)) {
        library_ = handle;
    }
}

// A second call does nothing. The resolved entry points keep their old values, so neither they nor
// any object the library created may be used after this; release the profiler first.
void ClrDriver::unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
}

HRESULT ClrDriver::getClassObject(const GUID& clsid, const GUID& iid, void** object) const {
    const QvGuid qvClsid = toQvGuid(clsid);
    const QvGuid qvIid = toQvGuid(iid);
    return getClassObject_(&qvClsid, &qvIid, object);
}

// Follows the usual COM path: get the class factory, create the object, release the factory
// whether or not creation worked. On success the caller owns the reference it receives; if there
// is no factory, *profiler stays null. outer is handed on for aggregation.
HRESULT ClrDriver::createProfiler(IUnknown** profiler, const GUID& clsid, IUnknown* outer) const {
    *profiler = nullptr;
    void* object = nullptr;
    const HRESULT result = getClassObject(clsid, IID_IClassFactory, &object);
    if (result != S_OK) return result;
    auto* factory = static_cast<IClassFactory*>(object);
    void* created = nullptr;
    const HRESULT creation = factory->CreateInstance(outer, IID_IUnknown, &created);
    factory->Release();
    *profiler = static_cast<IUnknown*>(created);
    return creation;
}

const GUID& ClrDriver::callbackInterface(int version) {
    static const GUID interfaces[] = {IID_ICorProfilerCallback, IID_ICorProfilerCallback2, IID_ICorProfilerCallback3,
                                      IID_ICorProfilerCallback4};
    // Versions 1 to 4 map to indexes 0 to 3; any other number falls back to the first interface.
    return interfaces[(version < 1 || version > 4) ? 0 : version - 1];
}

HRESULT ClrDriver::queryCallback(IUnknown* profiler, int version, void** callback) {
    return profiler->QueryInterface(callbackInterface(version), callback);
}

const GUID& ClrDriver::profilerClassId() {
    static const GUID clsid{0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x95}};
    return clsid;
}

const std::vector<ClrDriver::CallbackSlot>& ClrDriver::callbackSlots() {
// Each QV_CLR_SLOT line of the included list becomes one entry: its expected slot and version, the
// method's name as text, the slot found for that method, and a function that calls it. arguments
// must bring its own parentheses, as it is pasted right behind the method's name. The list is
// built once, on the first call.
#define QV_CLR_SLOT(slot, version, name, arguments)                                  \
    CallbackSlot {                                                                   \
        slot, version, #name, slotOf(&ICorProfilerCallback4::name),                  \
            [](ICorProfilerCallback4* callback) { return callback->name arguments; } \
    }
    static const std::vector<CallbackSlot> slots = {
#include "support/dotnet/ClrDriverSlots.inc"
    };
#undef QV_CLR_SLOT
    return slots;
}

}  // namespace testsupport
