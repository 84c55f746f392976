/*
 * Plays the broker for a user exit loaded into the test process. loadUserExit opens the library
 * and runs its initializer, which can hand over callbacks through cciRegisterUserExit; runMessage
 * then calls those callbacks in the order of a flow, and they can reach back through the exported
 * cci and cni functions. The handles passed across are plain pointers to the test's own nodes,
 * connections and trees. The exported functions find the driver through one process-wide pointer,
 * so a driver must be current while they run. mutex_ guards the driver's own lists; the trees are
 * used without a lock.
 */
#include "support/broker/BrokerDriver.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <type_traits>

namespace testsupport::broker {

namespace {

// A return code of the driver's own for a conversion that fails.
constexpr int32_t RC_CONVERSION = 2;
// For a call on an object that does not exist (no such attribute, no driver).
constexpr int32_t RC_INVALID = 3;

// Atomic because callbacks may run on several threads while a test makes another driver current.
std::atomic<BrokerDriver*> currentDriver{nullptr};

// The handle types serve only as pointers and are not read through: a handle must come from the
// matching handleOf. A Message handle is a whole Tree, not its root element, so it cannot be
// passed where an Element is wanted.
TreeElement* elementOf(host::Element* element) { return reinterpret_cast<TreeElement*>(element); }
host::Element* handleOf(TreeElement* element) { return reinterpret_cast<host::Element*>(element); }
BrokerNode* nodeOf(host::Node* node) { return reinterpret_cast<BrokerNode*>(node); }
host::Node* handleOf(BrokerNode* node) { return reinterpret_cast<host::Node*>(node); }
BrokerConnection* connectionOf(host::Connection* connection) { return reinterpret_cast<BrokerConnection*>(connection); }
host::Message* handleOf(Tree* tree) { return reinterpret_cast<host::Message*>(tree); }
Tree* treeOf(host::Message* message) { return reinterpret_cast<Tree*>(message); }

// Sets *rc and answers true when the call may go on: the object exists and no failure is set.
bool admit(int32_t* rc, const void* object, const std::map<std::string, int32_t>* failures, const char* call) {
    // With no place for a return code, the call is refused and nothing is written.
    if (rc == nullptr) return false;
    *rc = host::RC_SUCCESS;
    // Also refuses a good handle while no driver is current.
    if (object == nullptr || currentDriver.load() == nullptr) {
        *rc = RC_INVALID;
        return false;
    }
    // Most calls are set to fail nowhere: no key text is made for them.
    if (failures != nullptr && !failures->empty()) {
        // The map is keyed by the exported function's name, and the code stored there reaches the
        // caller unchanged. With failures["cniFirstChild"] = 7 on an element, cniFirstChild on it
        // sets 7 and returns null, while other elements answer as before.
        auto found = failures->find(call);
        if (found != failures->end()) {
            *rc = found->second;
            return false;
        }
    }
    return true;
}

// For calls without an object of their own: the driver is the object and its failures map applies.
// With no driver, admit gets null and sets RC_INVALID.
bool admitBroker(int32_t* rc, const char* call) {
    BrokerDriver* driver = currentDriver.load();
    return admit(rc, driver, driver != nullptr ? &driver->failures : nullptr, call);
}

// Copies text into a broker buffer, cut to fit and terminated; the length of the whole text.
int32_t copyText(const std::u16string& text, host::BrokerChar* buffer, int32_t bufferLength) {
    // One unit is kept for the terminator: "hello" into 4 units stores "hel" and a 0 and returns
    // 5, so a result of bufferLength or more tells the caller that the text was cut. A null buffer
    // or a length of 0 copies nothing and still returns the length.
    if (buffer != nullptr && bufferLength > 0) {
        const size_t count = std::min(text.size(), static_cast<size_t>(bufferLength - 1));
        std::memcpy(buffer, text.data(), count * sizeof(host::BrokerChar));
        buffer[count] = 0;
    }
    return static_cast<int32_t>(text.size());
}

// dataLength is the length of the whole text, so it can exceed what the buffer holds.
void fillString(host::BrokerString& target, const std::u16string& text) {
    target.dataLength = copyText(text, target.buffer, target.bufferLength);
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool toUtf8(const host::BrokerChar* text, std::string& out) {
    out.clear();
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c <= 0xdbff) {
            // A high surrogate at the end meets the terminator here, which is no low surrogate, so
            // reading one ahead stays inside the text.
            const uint32_t low = text[i + 1];
            if (low < 0xdc00 || low > 0xdfff) return false;
            // 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        } else if (c >= 0xdc00 && c <= 0xdfff) {
            // Reached only by a low surrogate with no high one before it, since a pair is consumed
            // whole above.
            return false;
        }
        // The value decides the number of bytes: 0xe9 gives c3 a9, 0x20ac gives e2 82 ac and
        // 0x1f600 gives f0 9f 98 80.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return true;
}

// UTF-8 to UTF-16; false for a malformed sequence.
bool toUtf16(const std::string& text, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t c = 0;
        size_t length = 0;
        // The high bits of the first byte give the length and are masked off: 0xe2 announces 3
        // bytes and contributes 2. A continuation byte in first place matches no case and fails.
        if (byte < 0x80) {
            c = byte;
            length = 1;
        } else if ((byte & 0xe0) == 0xc0) {
            c = byte & 0x1f;
            length = 2;
        } else if ((byte & 0xf0) == 0xe0) {
            c = byte & 0x0f;
            length = 3;
        } else if ((byte & 0xf8) == 0xf0) {
            c = byte & 0x07;
            length = 4;
        } else {
            return false;
        }
        // Must come before the loop below, which would read past the end of a text cut within a
        // character.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            c = (c << 6) | (next & 0x3f);
        }
        i += length;
        // Values beyond 16 bits become a surrogate pair: 0x1f600 less 0x10000 is 0xf600, which
        // gives 0xd83d and 0xde00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (c >> 10));
            out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

std::u16string fromBroker(const host::BrokerChar* text) { return text != nullptr ? std::u16string(text) : u""; }

}  // namespace

// The answer of toUtf16 is not looked at: for a malformed text the result is what came before the
// bad sequence.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    toUtf16(text, out);
    return out;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    // toUtf8 reads up to the first null unit, so text behind an embedded one does not show.
    if (!toUtf8(text.c_str(), out)) {
        out.clear();
        for (char16_t c : text) out += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    return out;
}

// Children are held by pointer, so the returned reference stays good while more children are
// added. Names may repeat; child() then finds the first.
TreeElement& TreeElement::add(const std::string& childName) {
    children.push_back(std::make_unique<TreeElement>());
    children.back()->name = utf16(childName);
    children.back()->parent = this;
    return *children.back();
}

TreeElement* TreeElement::child(const std::string& childName) const {
    const std::u16string wanted = utf16(childName);
    for (const auto& candidate : children) {
        if (candidate->name == wanted) return candidate.get();
    }
    return nullptr;
}

// valueState is left as it was, unlike in cniSetElementCharacterValue. Returning the element lets
// the call be chained onto add().
TreeElement& TreeElement::character(const std::string& value) {
    valueType = host::VALUE_CHARACTER;
    text = utf16(value);
    return *this;
}

// One line per element, with children in order and indented by two more blanks, so two trees can
// be compared as text. The parser shows only where one is set. The boolean, real, date, time and
// byte values are not part of it, so a difference there does not show.
std::string TreeElement::describe(int indent) const {
    std::string out(static_cast<size_t>(indent), ' ');
    out += utf8(name) + " " + std::to_string(type) + " " + std::to_string(valueType) + " " +
           std::to_string(valueState) + " " + utf8(text) + " " + std::to_string(integer) +
           (parser.empty() ? "" : " parser " + utf8(parser)) + "\n";
    for (const auto& child : children) out += child->describe(indent + 2);
    return out;
}

// The newest driver takes over the exported functions at once; the one before it is not put back
// when this one goes.
BrokerDriver::BrokerDriver() { currentDriver.store(this); }

BrokerDriver::~BrokerDriver() {
    BrokerDriver* self = this;
    // Clears the pointer only if it still names this driver: after A and then B are made,
    // destroying A leaves B current.
    currentDriver.compare_exchange_strong(self, nullptr);
}

BrokerDriver* BrokerDriver::current() { return currentDriver.load(); }

void BrokerDriver::makeCurrent() { currentDriver.store(this); }

bool BrokerDriver::loadUserExit(const std::string& library, std::string& error) {
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call
    // in the middle of a test.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = dlerror();
        return false;
    }
    auto initialize = reinterpret_cast<void (*)()>(dlsym(handle, "bipInitializeUserExits"));
    if (initialize == nullptr) {
        error = "no bipInitializeUserExits in " + library;
        return false;
    }
    {
        // The lock must end before initialize() runs: the initializer may call
        // cciRegisterUserExit, which takes the same mutex and would block for good.
        std::lock_guard<std::mutex> lock(mutex_);
        libraries_.push_back(handle);
    }
    initialize();
    return true;
}

void BrokerDriver::terminateUserExits() {
    std::vector<void*> libraries;
    {
        // Taking the list out under the lock lets the exits call back into the driver below, and
        // makes a second call find nothing to terminate.
        std::lock_guard<std::mutex> lock(mutex_);
        libraries.swap(libraries_);
    }
    // The libraries stay loaded, as a broker leaves its user exits.
    for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) {
        // The library loaded last goes first. Unlike the initializer, this entry point may be
        // absent.
        auto terminate = reinterpret_cast<void (*)()>(dlsym(*it, "bipTerminateUserExits"));
        if (terminate != nullptr) terminate();
    }
}

BrokerNode& BrokerDriver::node(const std::string& type, const std::string& label, const std::string& flowName) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nodes are held by pointer, so references and handles to them stay good as more are made.
    nodes_.push_back(std::make_unique<BrokerNode>());
    BrokerNode& made = *nodes_.back();
    made.type = utf16(type);
    made.label = utf16(label);
    made.flowName = utf16(flowName);
    return made;
}

BrokerConnection& BrokerDriver::connection(BrokerNode& source, BrokerNode& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] puts in a null pointer for a new pair and found refers to that slot, so setting
    // it records the connection. The pair is ordered: A to B and B to A are two connections, while
    // asking again for the same direction gives the same one.
    BrokerConnection*& found = connectionsByNodes_[{&source, &target}];
    if (found == nullptr) {
        connections_.push_back(std::make_unique<BrokerConnection>());
        found = connections_.back().get();
        found->source = &source;
        found->target = &target;
    }
    return *found;
}

// For steps A and B the exit sees inputMessage at the input node, then propagatedMessage for input
// to A, and after A's action outputMessage if A is an output; the same follows for A to B. Then
// come nodeCompletion for A to B and for input to A, and one transactionEvent. So
// propagatedMessage sees the trees before the step's action and outputMessage sees them after it.
void BrokerDriver::runMessage(const Flow& flow, MessageTrees& trees) {
    // Looked up once, so the same exit sees a message from start to end even if registrations
    // change meanwhile.
    const Registration* exit = registered();
    ++inputsRaised_;
    // Without a registered exit the nodes still do their work.
    const host::UserExitFunctions* f = exit != nullptr ? &exit->functions : nullptr;
    void* context = exit != nullptr ? exit->context : nullptr;
    host::Message* message = handleOf(&trees.message);
    host::Message* local = handleOf(&trees.localEnvironment);
    host::Message* exceptions = handleOf(&trees.exceptionList);
    host::Message* environment = handleOf(&trees.environment);
    if (f != nullptr) f->inputMessage(context, message, local, exceptions, environment, nullptr, handleOf(flow.input));
    // Keeps the connection of each step, so completion is reported with the same handle as
    // propagation.
    std::vector<BrokerConnection*> path;
    BrokerNode* previous = flow.input;
    for (const FlowStep& step : flow.steps) {
        BrokerConnection& link = connection(*previous, *step.node);
        path.push_back(&link);
        if (f != nullptr) {
            f->propagatedMessage(context, message, local, exceptions, environment,
                                 reinterpret_cast<host::Connection*>(&link));
        }
        if (step.action) step.action(trees);
        if (step.output && f != nullptr) {
            f->outputMessage(context, message, local, exceptions, environment, handleOf(step.node));
        }
        previous = step.node;
    }
    if (f == nullptr) return;
    // Completion unwinds from the last node to the first. The unsigned index is tested before it
    // is lowered, so the body does not see a wrapped value, not even for a flow without steps.
    for (size_t i = flow.steps.size(); i-- > 0;) {
        f->nodeCompletion(context, message, local, exceptions, environment, reinterpret_cast<host::Connection*>(path[i]),
                          flow.steps[i].completionStatus);
    }
    f->transactionEvent(context, flow.transactionEvent, environment, handleOf(flow.input));
}

const Registration* BrokerDriver::registered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused registrations stay in the list for tests to look at, so they are passed over here.
    for (const Registration& registration : registrations_) {
        if (registration.rc == host::RC_SUCCESS) return &registration;
    }
    return nullptr;
}

std::vector<Registration> BrokerDriver::registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<Registration>(registrations_.begin(), registrations_.end());
}

std::vector<LogEntry> BrokerDriver::logEntries() const {
    // The caller gets a copy and can read it while callbacks go on logging.
    std::lock_guard<std::mutex> lock(mutex_);
    return logEntries_;
}

void BrokerDriver::registerUserExit(int32_t* rc, const host::BrokerChar* name, void* context,
                                    const host::UserExitFunctions* functions) {
    if (!admitBroker(rc, "cciRegisterUserExit")) return;
    if (name == nullptr || functions == nullptr) {
        *rc = RC_INVALID;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Registration registration;
    registration.name = utf8(name);
    registration.context = context;
    // The table is copied, so the caller's own need not outlive the call.
    registration.functions = *functions;
    // Only an accepted registration makes a name taken. A repeated name is still recorded, with
    // its refusal code, and the caller gets that code in rc.
    for (const Registration& existing : registrations_) {
        if (existing.rc == host::RC_SUCCESS && existing.name == registration.name) {
            registration.rc = host::RC_USER_EXIT_REGISTERED;
        }
    }
    *rc = registration.rc;
    registrations_.push_back(registration);
}

void BrokerDriver::addLogEntry(LogEntry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    logEntries_.push_back(std::move(entry));
}

void runTogether(int threads, const std::function<void(int)>& body) {
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        // i is copied because the loop goes on changing it; the rest can be captured by reference
        // since the threads are joined before the locals go.
        running.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                ready.notify_all();
                // The last thread to arrive makes the condition true for all. waiting does not go
                // down again, so a thread that wakes late still passes. The lock is released
                // before body runs; otherwise the bodies would run one after the other.
                ready.wait(lock, [&] { return waiting >= threads; });
            }
            body(i);
        });
    }
    for (std::thread& thread : running) thread.join();
}

}  // namespace testsupport::broker

// The broker functions, as the process exports them to the user exits it loads.
using namespace testsupport::broker;

extern "C" {

void cciRegisterUserExit(int32_t* rc, const host::BrokerChar* name, void* context,
                         const host::UserExitFunctions* functions) {
    // The member function needs a driver to be called on, so a missing one is answered here.
    BrokerDriver* driver = BrokerDriver::current();
    if (driver == nullptr) {
        if (rc != nullptr) *rc = RC_INVALID;
        return;
    }
    driver->registerUserExit(rc, name, context, functions);
}

void cciGetBrokerInfo(int32_t* rc, host::BrokerInfo* info) {
    if (!admitBroker(rc, "cciGetBrokerInfo")) return;
    // The caller must fill in the version beforehand; another value is refused before the names
    // are touched.
    if (info == nullptr || info->version != host::BROKER_INFO_VERSION) {
        *rc = RC_INVALID;
        return;
    }
    BrokerDriver& driver = *BrokerDriver::current();
    fillString(info->names[0], driver.brokerName);
    fillString(info->names[1], driver.executionGroupName);
    fillString(info->names[2], driver.queueManagerName);
}

void cciLog(int32_t* rc, int32_t type, const char*, int32_t, const char* function,
            const host::BrokerChar* messageSource, int32_t messageNumber, const char* traceText, ...) {
    if (!admitBroker(rc, "cciLog")) return;
    LogEntry entry;
    entry.type = type;
    entry.function = function != nullptr ? function : "";
    entry.messageSource = utf8(fromBroker(messageSource));
    entry.messageNumber = messageNumber;
    entry.traceText = traceText != nullptr ? traceText : "";
    va_list inserts;
    va_start(inserts, traceText);
    // A broker takes no more than ten inserts.
    for (int i = 0; i < 10; ++i) {
        // The inserts are C strings ended by a null pointer. A call with fewer than ten must pass
        // that null, as the loop would otherwise read arguments that are not there; an eleventh is
        // not read.
        const char* insert = va_arg(inserts, const char*);
        if (insert == nullptr) break;
        entry.inserts.emplace_back(insert);
    }
    va_end(inserts);
    BrokerDriver::current()->addLogEntry(std::move(entry));
}

void cciGetLastExceptionDataW(int32_t* rc, host::ExceptionDataW* data) {
    if (!admitBroker(rc, "cciGetLastExceptionDataW")) return;
    if (data == nullptr) {
        *rc = RC_INVALID;
        return;
    }
    // file and function will point into the driver's record, not at copies: they last until the
    // test changes the exception or the driver goes. The texts and inserts are copied into the
    // caller's buffers, cut to fit.
    const BrokerDriver::Exception& exception = BrokerDriver::current()->exception;
    data->type = exception.type;
    data->line = exception.line;
    // The driver outlives the caller's use of the record.
    data->file = exception.file.c_str();
    data->function = exception.function.c_str();
    for (int i = 0; i < host::EXCEPTION_TEXTS; ++i) fillString(data->texts[i], utf16(exception.texts[i]));
    // Counts the inserts really filled in: 3 inserts with a capacity of 2 give 2, and a null array
    // gives 0.
    int32_t count = 0;
    for (const std::string& insert : exception.inserts) {
        if (count >= data->insertCapacity || data->inserts == nullptr) break;
        fillString(data->inserts[count++], utf16(insert));
    }
    data->insertCount = count;
}

int32_t cciUcsToMbs(int32_t* rc, const host::BrokerChar* text, char* buffer, int32_t bufferLength, int32_t codePage) {
    if (!admitBroker(rc, "cciUcsToMbs")) return 0;
    std::string converted;
    // A null text, a code page other than UTF-8 and an unpaired surrogate all give the same code.
    if (text == nullptr || codePage != host::CODE_PAGE_UTF8 || !toUtf8(text, converted)) {
        *rc = RC_CONVERSION;
        return 0;
    }
    // Nothing is cut here, unlike in copyText: the text fits with its terminator, or the call
    // fails and leaves the buffer untouched. "abc" needs 4 bytes and returns 3.
    if (buffer == nullptr || converted.size() + 1 > static_cast<size_t>(bufferLength)) {
        *rc = host::RC_BUFFER_TOO_SMALL;
        return 0;
    }
    std::memcpy(buffer, converted.c_str(), converted.size() + 1);
    return static_cast<int32_t>(converted.size());
}

int32_t cciMbsToUcs(int32_t* rc, const char* text, host::BrokerChar* buffer, int32_t bufferLength, int32_t codePage) {
    if (!admitBroker(rc, "cciMbsToUcs")) return 0;
    std::u16string converted;
    if (text == nullptr || codePage != host::CODE_PAGE_UTF8 || !toUtf16(text, converted)) {
        *rc = RC_CONVERSION;
        return 0;
    }
    // Counted in 16-bit units, not bytes: the character 0x1f600 comes in as 4 bytes and needs 3
    // units with the terminator.
    if (buffer == nullptr || converted.size() + 1 > static_cast<size_t>(bufferLength)) {
        *rc = host::RC_BUFFER_TOO_SMALL;
        return 0;
    }
    copyText(converted, buffer, bufferLength);
    return static_cast<int32_t>(converted.size());
}

int32_t cciGetNodeType(int32_t* rc, host::Node* node, host::BrokerChar* buffer, int32_t bufferLength) {
    BrokerNode* found = nodeOf(node);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetNodeType")) return 0;
    return copyText(found->type, buffer, bufferLength);
}

int32_t cciGetNodeAttribute(int32_t* rc, host::Node* node, const host::BrokerChar* name, host::BrokerChar* buffer,
                            int32_t bufferLength) {
    BrokerNode* found = nodeOf(node);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetNodeAttribute")) return 0;
    const std::u16string attribute = fromBroker(name);
    // The label is a field of the node and is answered before the map, so a map entry called
    // "label" is not seen. An unknown name gives RC_INVALID, while an attribute with an empty text
    // succeeds and returns 0.
    if (attribute == u"label") return copyText(found->label, buffer, bufferLength);
    auto value = found->attributes.find(attribute);
    if (value == found->attributes.end()) {
        *rc = RC_INVALID;
        return 0;
    }
    return copyText(value->second, buffer, bufferLength);
}

host::Node* cciGetSourceNode(int32_t* rc, host::Connection* connection) {
    BrokerConnection* found = connectionOf(connection);
    // The failures looked at are the connection's, not those of the node it leads to.
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetSourceNode")) return nullptr;
    return handleOf(found->source);
}

host::Node* cciGetTargetNode(int32_t* rc, host::Connection* connection) {
    BrokerConnection* found = connectionOf(connection);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetTargetNode")) return nullptr;
    return handleOf(found->target);
}

int32_t cciGetSourceTerminalName(int32_t* rc, host::Connection* connection, host::BrokerChar* buffer,
                                 int32_t bufferLength) {
    BrokerConnection* found = connectionOf(connection);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetSourceTerminalName")) return 0;
    return copyText(found->sourceTerminal, buffer, bufferLength);
}

int32_t cciGetTargetTerminalName(int32_t* rc, host::Connection* connection, host::BrokerChar* buffer,
                                 int32_t bufferLength) {
    BrokerConnection* found = connectionOf(connection);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cciGetTargetTerminalName")) return 0;
    return copyText(found->targetTerminal, buffer, bufferLength);
}

void cniGetBrokerInfo(int32_t* rc, host::Node* node, host::BrokerInfo* info) {
    BrokerNode* found = nodeOf(node);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniGetBrokerInfo")) return;
    // The node form: a buffer for the message flow's name only, and the node words 1 and 5.
    const bool nodeForm = info != nullptr && info->version == host::BROKER_INFO_VERSION &&
                          info->names[0].buffer == nullptr && info->names[0].bufferLength == 0 &&
                          info->names[1].buffer == nullptr && info->names[1].bufferLength == 0 &&
                          info->names[2].buffer != nullptr && info->names[2].bufferLength > 0 &&
                          info->nodeWords[0] == 1 && info->nodeWords[1] == 5;
    // A request in the form cciGetBrokerInfo takes, with buffers for the first two names, is
    // refused, so a caller that mixes up the two calls gets an error and no half-filled record.
    if (!nodeForm) {
        *rc = RC_INVALID;
        return;
    }
    fillString(info->names[2], found->flowName);
}

host::Element* cniRootElement(int32_t* rc, host::Message* message) {
    Tree* tree = treeOf(message);
    // A Tree is checked against the failures of its root element, so a failure for this call is
    // set there.
    if (!admit(rc, tree, tree != nullptr ? &tree->root.failures : nullptr, "cniRootElement")) return nullptr;
    return handleOf(&tree->root);
}

host::Element* cniFirstChild(int32_t* rc, host::Element* element) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniFirstChild")) return nullptr;
    // Having no children is no error: null comes back with RC_SUCCESS, and only the code tells it
    // from a failed call.
    return found->children.empty() ? nullptr : handleOf(found->children.front().get());
}

host::Element* cniNextSibling(int32_t* rc, host::Element* element) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniNextSibling")) return nullptr;
    if (found->parent == nullptr) return nullptr;
    const auto& siblings = found->parent->children;
    // The position is searched for anew on each call, so siblings added or removed between two
    // calls are respected. The loop stops one short of the end: the last child falls through to
    // null with RC_SUCCESS.
    for (size_t i = 0; i + 1 < siblings.size(); ++i) {
        if (siblings[i].get() == found) return handleOf(siblings[i + 1].get());
    }
    return nullptr;
}

// Declares found for the element and leaves the calling function when admit refuses. It relies on
// parameters called rc and element. return {} gives 0 or an empty struct, whichever the function
// returns, so only rc tells a failure from a real 0.
#define QV_DRIVER_ELEMENT(call)              \
    TreeElement* found = elementOf(element); \
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, call)) return {};

int32_t cniElementType(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementType")
    return found->type;
}

int32_t cniElementName(int32_t* rc, host::Element* element, host::BrokerChar* buffer, int32_t bufferLength) {
    QV_DRIVER_ELEMENT("cniElementName")
    return copyText(found->name, buffer, bufferLength);
}

int32_t cniElementValueType(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementValueType")
    return found->valueType;
}

int32_t cniElementValueState(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementValueState")
    return found->valueState;
}

// valueType is not compared with the getter used: the value getters return their own field
// whatever type the element states, so choosing the right one is up to the caller.
int32_t cniElementBooleanValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementBooleanValue")
    return found->boolean ? 1 : 0;
}

int64_t cniElementIntegerValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementIntegerValue")
    return found->integer;
}

double cniElementRealValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementRealValue")
    return found->real;
}

static int32_t textValue(int32_t* rc, TreeElement& element, host::BrokerChar* buffer, int32_t bufferLength) {
    // Too small a buffer is left untouched, but the length of the text comes back, so the caller
    // can try again with one unit more for the terminator: 5 units of text with a bufferLength of
    // 5 return 5 and the error, with 6 they are copied.
    if (buffer == nullptr || element.text.size() + 1 > static_cast<size_t>(bufferLength)) {
        *rc = host::RC_BUFFER_TOO_SMALL;
        return static_cast<int32_t>(element.text.size());
    }
    return copyText(element.text, buffer, bufferLength);
}

// A decimal is held as text, in the same field the character getter reads.
int32_t cniElementDecimalValue(int32_t* rc, host::Element* element, host::BrokerChar* buffer, int32_t bufferLength) {
    QV_DRIVER_ELEMENT("cniElementDecimalValue")
    return textValue(rc, *found, buffer, bufferLength);
}

int32_t cniElementCharacterValue(int32_t* rc, host::Element* element, host::BrokerChar* buffer, int32_t bufferLength) {
    QV_DRIVER_ELEMENT("cniElementCharacterValue")
    return textValue(rc, *found, buffer, bufferLength);
}

host::BrokerTime cniElementTimeValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementTimeValue")
    return found->time;
}

// Gives the same stored time as cniElementTimeValue: no time zone is applied.
host::BrokerTime cniElementGmtTimeValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementGmtTimeValue")
    return found->time;
}

host::BrokerDate cniElementDateValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementDateValue")
    return found->date;
}

host::BrokerTimestamp cniElementTimestampValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementTimestampValue")
    return {found->date, found->time};
}

// Like the GMT time, this is the stored date and time without conversion.
host::BrokerTimestamp cniElementGmtTimestampValue(int32_t* rc, host::Element* element) {
    QV_DRIVER_ELEMENT("cniElementGmtTimestampValue")
    return {found->date, found->time};
}

void cniElementByteArrayValue(int32_t* rc, host::Element* element, host::BrokerBytes* value) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniElementByteArrayValue")) return;
    // Bytes need no terminator, so size may equal their number. On failure dataLength is not set.
    if (value == nullptr || value->buffer == nullptr || found->bytes.size() > static_cast<size_t>(value->size)) {
        *rc = host::RC_BUFFER_TOO_SMALL;
        return;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!found->bytes.empty()) std::memcpy(value->buffer, found->bytes.data(), found->bytes.size());
    value->dataLength = static_cast<int32_t>(found->bytes.size());
}

void cniElementBitArrayValue(int32_t* rc, host::Element* element, host::BrokerBytes* value) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniElementBitArrayValue")) return;
    if (value == nullptr || value->buffer == nullptr || found->bytes.size() > static_cast<size_t>(value->size)) {
        *rc = host::RC_BUFFER_TOO_SMALL;
        return;
    }
    if (!found->bytes.empty()) std::memcpy(value->buffer, found->bytes.data(), found->bytes.size());
    // The length reported is in bits, while size above is checked in bytes: 10 bits held in two
    // bytes need a size of 2 and report 10.
    value->dataLength = found->bitCount;
}

// A new element placed at index among parent's children.
TreeElement* insertChild(TreeElement& parent, size_t index, const host::BrokerChar* parserClass) {
    auto created = std::make_unique<TreeElement>();
    created->parent = &parent;
    created->parser = fromBroker(parserClass);
    // Taken before the move empties created. The element's address does not change when the vector
    // moves its pointers, so it can serve as a lasting handle.
    TreeElement* raw = created.get();
    parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(index), std::move(created));
    return raw;
}

host::Element* searchChild(int32_t* rc, host::Element* element, int32_t mode, const host::BrokerChar* name,
                           bool fromLast, const char* call) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, call)) return nullptr;
    // Searching by name is the one mode supported here; another mode is an error, not an empty
    // result.
    if (mode != host::SEARCH_BY_NAME || name == nullptr) {
        *rc = RC_INVALID;
        return nullptr;
    }
    const std::u16string_view wanted(name);
    const size_t count = found->children.size();
    // From the last, i = 0, 1, 2 looks at children 2, 1, 0 of three. With repeated names the two
    // directions can so give different elements. No match is null with RC_SUCCESS.
    for (size_t i = 0; i < count; ++i) {
        TreeElement* child = found->children[fromLast ? count - 1 - i : i].get();
        if (child->name == wanted) return handleOf(child);
    }
    return nullptr;
}

// The unnamed text parameter is not looked at: the name alone decides.
host::Element* cniSearchFirstChild(int32_t* rc, host::Element* element, int32_t mode, const host::BrokerChar*,
                                   const host::BrokerChar* name) {
    return searchChild(rc, element, mode, name, false, "cniSearchFirstChild");
}

host::Element* cniSearchLastChild(int32_t* rc, host::Element* element, int32_t mode, const host::BrokerChar*,
                                  const host::BrokerChar* name) {
    return searchChild(rc, element, mode, name, true, "cniSearchLastChild");
}

host::Element* cniCreateElementAsFirstChild(int32_t* rc, host::Element* element) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniCreateElementAsFirstChild")) return nullptr;
    return handleOf(insertChild(*found, 0, nullptr));
}

host::Element* cniCreateElementAsLastChild(int32_t* rc, host::Element* element) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniCreateElementAsLastChild")) return nullptr;
    // An index equal to the number of children appends; on an element without children it is the
    // same as inserting first.
    return handleOf(insertChild(*found, found->children.size(), nullptr));
}

host::Element* cniCreateElementAsFirstChildUsingParser(int32_t* rc, host::Element* element,
                                                       const host::BrokerChar* parserClass) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniCreateElementAsFirstChildUsingParser"))
        return nullptr;
    // The parser class is only recorded on the new element; a null one leaves it empty, as in the
    // calls without a parser.
    return handleOf(insertChild(*found, 0, parserClass));
}

host::Element* cniCreateElementAsLastChildUsingParser(int32_t* rc, host::Element* element,
                                                      const host::BrokerChar* parserClass) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniCreateElementAsLastChildUsingParser"))
        return nullptr;
    return handleOf(insertChild(*found, found->children.size(), parserClass));
}

host::Element* cniCreateElementAfterUsingParser(int32_t* rc, host::Element* element,
                                                const host::BrokerChar* parserClass) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniCreateElementAfterUsingParser"))
        return nullptr;
    // A root or detached element has no list of siblings to insert into.
    if (found->parent == nullptr) {
        *rc = RC_INVALID;
        return nullptr;
    }
    auto& siblings = found->parent->children;
    // For children a, b, c and the element b, index ends at 1 and the new element goes to 2,
    // between b and c.
    size_t index = 0;
    while (index < siblings.size() && siblings[index].get() != found) ++index;
    return handleOf(insertChild(*found->parent, index + 1, parserClass));
}

void cniSetElementName(int32_t* rc, host::Element* element, const host::BrokerChar* name) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniSetElementName")) return;
    // A null name leaves the element with an empty one.
    found->name = fromBroker(name);
}

void cniDetach(int32_t* rc, host::Element* element) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniDetach")) return;
    if (found->parent == nullptr) {
        *rc = RC_INVALID;
        return;
    }
    // The way up starts at parent, so the root must be found before parent is cleared below.
    TreeElement* root = found->parent;
    while (root->parent != nullptr) root = root->parent;
    auto& siblings = found->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (it->get() != found) continue;
        // The root takes over ownership, so the handle stays valid for as long as the root lives.
        // Erasing the slot without this move would destroy the element and everything below it.
        root->detached.push_back(std::move(*it));
        siblings.erase(it);
        // erase has made the iterator invalid, so the loop must not go on.
        break;
    }
    // From now on cniNextSibling answers null for this element, and detaching it again gives
    // RC_INVALID.
    found->parent = nullptr;
}

void cniSetElementCharacterValue(int32_t* rc, host::Element* element, const host::BrokerChar* value, int32_t length) {
    TreeElement* found = elementOf(element);
    if (!admit(rc, found, found != nullptr ? &found->failures : nullptr, "cniSetElementCharacterValue")) return;
    if (value == nullptr || length < 0) {
        *rc = RC_INVALID;
        return;
    }
    // length counts 16-bit units: the value needs no terminator, and null units within it are
    // kept.
    found->text.assign(value, static_cast<size_t>(length));
    found->valueType = host::VALUE_CHARACTER;
    found->valueState = host::VALUE_STATE_VALID;
}

#undef QV_DRIVER_ELEMENT

}  // extern "C"

// Each function has the type its name stands for in the broker layer.
#define QV_CHECK_DRIVER_FUNCTION(name, type) \
    static_assert(std::is_same_v<decltype(&::name), host::type>, #name " has the broker's type");
// Works at compile time: a function above whose parameters or result differ from its type in the
// list stops the build. With C linkage the names carry no types, so such a mismatch would
// otherwise show only when the function is called.
QV_BROKER_FUNCTIONS(QV_CHECK_DRIVER_FUNCTION)
#undef QV_CHECK_DRIVER_FUNCTION
