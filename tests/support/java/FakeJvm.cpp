/*
 * Provides a JVM made of plain C++ objects behind real JNI, JVMTI and invocation tables, so agent
 * code can run against it without Java. Handles are the addresses of objects the machine owns
 * until it is destroyed, and the static table functions find the machine through one global
 * pointer. Tests attach threads, define classes and send events; the events reach the callbacks
 * the agent registered and enabled. The machine also records calls, allocations, global references
 * and misuse for tests to check. One non-recursive mutex guards the shared state, so helpers that
 * lock it must be called without it held.
 */
#include "support/java/FakeJvm.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The running machine, or null. The table functions are plain C functions with no state of their
// own, so this is how they reach it.
std::atomic<FakeJvm*> currentMachine{nullptr};

// JVMTI version numbers carry these bits and JNI ones do not: 0x30010200 masks to 0x30000000,
// while 0x00010008 masks to 0. getEnv tells the two requests apart by them.
constexpr jint JVMTI_VERSION_BITS = 0x30000000;

// The order matters: getObjectClass uses the value as an index into its table of class names.
enum Kind { OBJECT, CLASS, THREAD, GROUP, STRING, BYTES, OBJECTS };

// Aborts rather than returning a made-up value, so a test that reaches an unsupported function
// stops at the call and names it.
[[noreturn]] void missingJni(const char* name) {
    std::fprintf(stderr, "FakeJvm: the JNI function %s is not provided by the fake machine\n", name);
    std::abort();
}

// Slots the machine does not offer: JNI aborts with the slot's name, JVMTI answers NOT_AVAILABLE.
template <typename Tag, typename F>
struct Missing;
// The Tag gives each slot its own function. Without it, slots with the same signature would share
// one and the name could not be told.
template <typename Tag, typename R, typename... A>
struct Missing<Tag, R(JNICALL*)(A...)> {
    static R JNICALL call(A...) { missingJni(Tag::name()); }
};
// Variadic functions have a different type, which the first specialization does not match.
template <typename Tag, typename R, typename... A>
struct Missing<Tag, R(JNICALL*)(A..., ...)> {
    static R JNICALL call(A..., ...) { missingJni(Tag::name()); }
};

// Java calls and field reads answer zero or null; field writes do nothing.
template <typename F>
struct Zero;
// R() is zero or null for the JNI result types and is also valid for void, so one template covers
// them all.
template <typename R, typename... A>
struct Zero<R(JNICALL*)(A...)> {
    static R JNICALL call(A...) { return R(); }
};
template <typename R, typename... A>
struct Zero<R(JNICALL*)(A..., ...)> {
    static R JNICALL call(A..., ...) { return R(); }
};

// Each thread sees its own value; null means not attached. It points into the machine's envs_, so
// a thread must detach before the machine is destroyed.
thread_local JNIEnv* attachedEnv = nullptr;

}  // namespace

// One struct serves every kind of Java object, and the kind decides which fields carry meaning.
struct FakeJvm::Object {
    int kind = OBJECT;
    std::string text;               // class name, thread name, string, group name
    std::string bytes;              // byte arrays; a loaded class's class file
    std::vector<Object*> elements;  // object arrays
    // Null for objects made without an explicit class; getObjectClass then derives one from the
    // kind.
    Object* klass = nullptr;
    jlong tag = 0;
    // The JVMTI thread-local storage pointer. The machine stores it and never frees it.
    void* localStorage = nullptr;
    // For threads: cleared by detach(), after which the storage and suspend calls answer
    // THREAD_NOT_ALIVE.
    bool alive = true;
    // Only a flag. Suspending changes what the machine answers; the thread behind it keeps
    // running.
    bool suspended = false;
    jboolean modifiable = JNI_TRUE;
    // Top frame first, the order in which JVMTI returns them.
    std::vector<Method*> frames;
};

// Serves for method ids and field ids alike; for a field the signature is its type.
struct FakeJvm::Method {
    Object* klass;
    std::string name;
    std::string signature;
};

// A thread's JNIEnv and its thread object.
struct FakeJvm::Env : JNIEnv {
    // Set by attach(). Code that gets a JNIEnv casts it back to Env to find this, so it must be
    // one the machine made.
    FakeJvm::Object* thread = nullptr;
};

namespace {
using Env = FakeJvm::Env;
}  // namespace

// The tables' functions.
struct Tables {
    using Object = FakeJvm::Object;
    using Method = FakeJvm::Method;

    // Aborts when no machine exists, so the table functions need no check of their own.
    static FakeJvm& m() { return *FakeJvm::current(); }
    // A bare cast: null stays null, and any other handle must have come from this machine.
    static Object* obj(jobject handle) { return reinterpret_cast<Object*>(handle); }
    static jobject ref(Object* object) { return reinterpret_cast<jobject>(object); }
    static Method* meth(jmethodID id) { return reinterpret_cast<Method*>(id); }

    // Memory in the JVMTI sense, which the agent returns through Deallocate. Size 0 still gets one
    // byte, because malloc(0) may return null and an empty list must have a block to give back. It
    // takes the mutex, so callers copy what they need under the lock and allocate after releasing
    // it.
    static void* allocate(size_t size) {
        void* block = std::malloc(size == 0 ? 1 : size);
        std::lock_guard<std::mutex> lock(m().mutex_);
        m().allocations_.insert(block);
        return block;
    }
    static char* copyText(const std::string& text) {
        char* out = static_cast<char*>(allocate(text.size() + 1));
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    static Object* currentThread() { return attachedEnv != nullptr ? static_cast<Env*>(attachedEnv)->thread : nullptr; }
    // JVMTI lets a null thread mean the calling one. The result is still null when the caller is
    // not attached.
    static Object* threadOrCurrent(jthread thread) { return thread != nullptr ? obj(thread) : currentThread(); }

    // ---- invocation interface
    static jint JNICALL destroyJavaVm(JavaVM*) { return JNI_ERR; }
    // A thread attached through the invocation interface starts and ends as a Java thread.
    static jint JNICALL attach(JavaVM*, void** penv, void* args) {
        // A second attach returns the same environment and sends no second ThreadStart.
        if (attachedEnv != nullptr) {
            *penv = attachedEnv;
            return JNI_OK;
        }
        // Both the arguments and the name in them may be null; such a thread is called "Thread".
        const JavaVMAttachArgs* attachArgs = static_cast<JavaVMAttachArgs*>(args);
        JNIEnv* env = m().attach(attachArgs != nullptr && attachArgs->name != nullptr ? attachArgs->name : "Thread");
        m().sendThreadStart(env);
        *penv = env;
        return JNI_OK;
    }
    static jint JNICALL detach(JavaVM*) {
        if (attachedEnv == nullptr) return JNI_EDETACHED;
        // The event goes first, while the thread still has its environment and counts as alive,
        // since the agent's callback may use both.
        m().sendThreadEnd(attachedEnv);
        m().detach();
        return JNI_OK;
    }
    static jint JNICALL getEnv(JavaVM*, void** penv, jint version) {
        // The same entry point serves both interfaces. A JVMTI request succeeds on any thread, a
        // JNI one only on an attached thread.
        if ((version & JVMTI_VERSION_BITS) == JVMTI_VERSION_BITS) {
            *penv = m().jvmti();
            return JNI_OK;
        }
        *penv = attachedEnv;
        return attachedEnv != nullptr ? JNI_OK : JNI_EDETACHED;
    }

    // ---- JNI
    static jint JNICALL getVersion(JNIEnv*) { return JNI_VERSION_1_8; }
    // Lookup never fails: a name not seen before gets a new class object. Classes made this way do
    // not appear in GetLoadedClasses.
    static jclass JNICALL findClass(JNIEnv*, const char* name) {
        return static_cast<jclass>(ref(m().classNamed(name)));
    }
    static jclass JNICALL getObjectClass(JNIEnv*, jobject object) {
        Object* o = obj(object);
        if (o == nullptr) return nullptr;
        if (o->klass != nullptr) return static_cast<jclass>(ref(o->klass));
        // One name for each Kind, in the order of the enum: BYTES is 5 and gives "[B". A new kind
        // needs its entry here.
        static const char* const names[] = {"java/lang/Object",      "java/lang/Class",  "java/lang/Thread",
                                            "java/lang/ThreadGroup", "java/lang/String", "[B",
                                            "[Ljava/lang/Object;"};
        return static_cast<jclass>(ref(m().classNamed(names[o->kind])));
    }
    // No call leaves a Java exception pending, so the exception functions have nothing to report
    // or clear.
    static jboolean JNICALL exceptionCheck(JNIEnv*) { return JNI_FALSE; }
    static jthrowable JNICALL exceptionOccurred(JNIEnv*) { return nullptr; }
    static void JNICALL exceptionNothing(JNIEnv*) {}
    static jint JNICALL throwNew(JNIEnv*, jclass, const char*) { return 0; }
    // The reference is the object's own handle; what changes is the entry in globals_, which
    // liveGlobalReferences() counts.
    static jobject JNICALL newGlobalRef(JNIEnv*, jobject object) {
        if (object == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(m().mutex_);
        m().globals_.insert(obj(object));
        return object;
    }
    // Deleting a reference that has no entry is written to referenceErrors_ and the program goes
    // on, so a test can check for it at the end.
    static void JNICALL deleteGlobalRef(JNIEnv*, jobject object) {
        if (object == nullptr) return;
        std::lock_guard<std::mutex> lock(m().mutex_);
        auto found = m().globals_.find(obj(object));
        if (found == m().globals_.end()) {
            m().referenceErrors_.push_back("DeleteGlobalRef of a reference never made: " + obj(object)->text);
        } else {
            m().globals_.erase(found);
        }
    }
    // Local references are not counted. Their objects live as long as the machine, so frames and
    // deletions have nothing to do.
    static void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
    static jobject JNICALL newLocalRef(JNIEnv*, jobject object) { return object; }
    // Comparing addresses is enough, because local, global and weak references to an object are
    // all the same handle.
    static jboolean JNICALL isSameObject(JNIEnv*, jobject a, jobject b) { return a == b ? JNI_TRUE : JNI_FALSE; }
    static jint JNICALL pushLocalFrame(JNIEnv*, jint) { return 0; }
    static jobject JNICALL popLocalFrame(JNIEnv*, jobject result) { return result; }
    static jint JNICALL ensureLocalCapacity(JNIEnv*, jint) { return 0; }
    // Every lookup succeeds and makes a new id, even for a name asked before, so two lookups of
    // one method give different ids.
    static jmethodID JNICALL getMethodId(JNIEnv*, jclass klass, const char* name, const char* signature) {
        return reinterpret_cast<jmethodID>(m().method(obj(klass), name, signature));
    }
    static jfieldID JNICALL getFieldId(JNIEnv*, jclass klass, const char* name, const char* signature) {
        return reinterpret_cast<jfieldID>(m().method(obj(klass), name, signature));
    }
    static jboolean JNICALL isInstanceOf(JNIEnv*, jobject, jclass) { return JNI_FALSE; }
    static jclass JNICALL getSuperclass(JNIEnv*, jclass) { return nullptr; }
    // No constructor runs and the arguments are ignored. The object just remembers its class,
    // which getObjectClass then returns.
    static jobject JNICALL newObject(JNIEnv*, jclass klass, jmethodID, ...) {
        Object* made = m().make(OBJECT, "");
        made->klass = obj(klass);
        return ref(made);
    }
    // The three ways of passing arguments differ only in what is ignored, so they share newObject.
    static jobject JNICALL newObjectV(JNIEnv* env, jclass klass, jmethodID method, va_list) {
        return newObject(env, klass, method);
    }
    static jobject JNICALL newObjectA(JNIEnv* env, jclass klass, jmethodID method, const jvalue*) {
        return newObject(env, klass, method);
    }
    static jobject JNICALL allocObject(JNIEnv* env, jclass klass) { return newObject(env, klass, nullptr); }
    static jstring JNICALL newStringUtf(JNIEnv*, const char* text) {
        return static_cast<jstring>(ref(m().make(STRING, text != nullptr ? text : "")));
    }
    // Counts the bytes of the stored text, without a terminator, which matches the copy
    // getStringUtfChars makes.
    static jsize JNICALL getStringUtfLength(JNIEnv*, jstring string) {
        return static_cast<jsize>(obj(string)->text.size());
    }
    static const char* JNICALL getStringUtfChars(JNIEnv*, jstring string, jboolean* isCopy) {
        if (isCopy != nullptr) *isCopy = JNI_TRUE;
        const std::string& text = obj(string)->text;
        // Made with new[] and freed by releaseStringUtfChars with delete[]. It is not in
        // allocations_, so it must not go to JVMTI Deallocate.
        char* out = new char[text.size() + 1];
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    static void JNICALL releaseStringUtfChars(JNIEnv*, jstring, const char* chars) { delete[] chars; }
    // Java arrays start zeroed. The length must not be negative, as it is cast to an unsigned
    // size.
    static jbyteArray JNICALL newByteArray(JNIEnv*, jsize length) {
        Object* made = m().make(BYTES, "");
        made->bytes.assign(static_cast<size_t>(length), '\0');
        return static_cast<jbyteArray>(ref(made));
    }
    static jsize JNICALL getArrayLength(JNIEnv*, jarray array) {
        Object* o = obj(array);
        // Byte arrays keep their content in bytes and object arrays in elements, so the kind picks
        // the one to measure.
        return static_cast<jsize>(o->kind == BYTES ? o->bytes.size() : o->elements.size());
    }
    // Hands out a copy, so changes reach the array only through releaseByteArrayElements. The
    // spare byte is not part of the content.
    static jbyte* JNICALL getByteArrayElements(JNIEnv*, jbyteArray array, jboolean* isCopy) {
        if (isCopy != nullptr) *isCopy = JNI_TRUE;
        const std::string& bytes = obj(array)->bytes;
        jbyte* out = new jbyte[bytes.size() + 1];
        std::memcpy(out, bytes.data(), bytes.size());
        return out;
    }
    static void JNICALL releaseByteArrayElements(JNIEnv*, jbyteArray array, jbyte* elements, jint mode) {
        // Mode 0 copies back and frees, JNI_COMMIT copies back and keeps the buffer for more use,
        // JNI_ABORT frees without copying.
        if (mode != JNI_ABORT) {
            std::string& bytes = obj(array)->bytes;
            std::memcpy(&bytes[0], elements, bytes.size());
        }
        if (mode != JNI_COMMIT) delete[] elements;
    }
    static void JNICALL getByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, jbyte* out) {
        // The range is not checked: start plus length must lie within the array.
        std::memcpy(out, obj(array)->bytes.data() + start, static_cast<size_t>(length));
    }
    static void JNICALL setByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, const jbyte* in) {
        std::memcpy(&obj(array)->bytes[static_cast<size_t>(start)], in, static_cast<size_t>(length));
    }
    static jobjectArray JNICALL newObjectArray(JNIEnv*, jsize length, jclass, jobject initial) {
        Object* made = m().make(OBJECTS, "");
        made->elements.assign(static_cast<size_t>(length), obj(initial));
        return static_cast<jobjectArray>(ref(made));
    }
    static jobject JNICALL getObjectArrayElement(JNIEnv*, jobjectArray array, jsize index) {
        // An index outside the array throws std::out_of_range from at(); no Java exception is
        // raised.
        return ref(obj(array)->elements.at(static_cast<size_t>(index)));
    }
    static void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value) {
        obj(array)->elements.at(static_cast<size_t>(index)) = obj(value);
    }
    // Gives the class object for the name and drops the bytes. It sends no events and does not
    // list the class as loaded; loadClass does both.
    static jclass JNICALL defineClass(JNIEnv*, const char* name, jobject, const jbyte*, jsize) {
        return static_cast<jclass>(ref(m().classNamed(name != nullptr ? name : "")));
    }
    static jint JNICALL registerNatives(JNIEnv*, jclass, const JNINativeMethod*, jint) { return 0; }
    static jint JNICALL getJavaVm(JNIEnv*, JavaVM** vm) {
        *vm = m().vm();
        return 0;
    }
    // Null here and -1 for the capacity are the answers JNI defines for a machine without direct
    // buffer access.
    static void* JNICALL getDirectBufferAddress(JNIEnv*, jobject) { return nullptr; }
    static jlong JNICALL getDirectBufferCapacity(JNIEnv*, jobject) { return -1; }
    // The same handle again, left out of globals_, so weak references do not count as live global
    // ones.
    static jweak JNICALL newWeakGlobalRef(JNIEnv*, jobject object) { return object; }
    static void JNICALL deleteWeakGlobalRef(JNIEnv*, jweak) {}
    static jobjectRefType JNICALL getObjectRefType(JNIEnv*, jobject) { return JNILocalRefType; }

    // ---- JVMTI
    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event, jthread, ...) {
        // The thread argument is ignored, so an event is on or off for the whole machine.
        std::lock_guard<std::mutex> lock(m().mutex_);
        if (mode == JVMTI_ENABLE) {
            m().enabled_.insert(event);
        } else {
            m().enabled_.erase(event);
        }
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL setEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks* callbacks, jint size) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        // Cleared first, so a null table removes every callback, and an agent passing a shorter
        // struct leaves the remaining ones null.
        m().callbacks_ = jvmtiEventCallbacks{};
        if (callbacks != nullptr) {
            std::memcpy(&m().callbacks_, callbacks, std::min(static_cast<size_t>(size), sizeof(jvmtiEventCallbacks)));
        }
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getPhase(jvmtiEnv*, jvmtiPhase* phase) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        *phase = m().phase_;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getVersionNumber(jvmtiEnv*, jint* version) {
        *version = m().version_.load();
        return JVMTI_ERROR_NONE;
    }
    // Names the error by number, so 98 becomes "JVMTI_ERROR_98". The caller frees the text with
    // Deallocate.
    static jvmtiError JNICALL getErrorName(jvmtiEnv*, jvmtiError error, char** name) {
        *name = copyText("JVMTI_ERROR_" + std::to_string(static_cast<int>(error)));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL allocateMemory(jvmtiEnv*, jlong size, unsigned char** memory) {
        *memory = static_cast<unsigned char*>(allocate(static_cast<size_t>(size)));
        return JVMTI_ERROR_NONE;
    }
    // Null is accepted, as JVMTI allows. Memory the machine did not hand out, or that was already
    // returned, is reported and not freed, so a double free shows up as an error the test can
    // read.
    static jvmtiError JNICALL deallocate(jvmtiEnv*, unsigned char* memory) {
        if (memory == nullptr) return JVMTI_ERROR_NONE;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            // Erased before the free: once freed, the address may be given to another thread, and
            // a late erase would remove that thread's entry.
            if (m().allocations_.erase(memory) == 0) {
                m().referenceErrors_.push_back("Deallocate of memory the machine never allocated");
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
        }
        std::free(memory);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getSystemProperty(jvmtiEnv*, const char* name, char** value) {
        // Copied under the lock and duplicated after it, because copyText locks the mutex again.
        std::string text;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            auto found = m().properties_.find(name);
            if (found == m().properties_.end()) return JVMTI_ERROR_NOT_AVAILABLE;
            text = found->second;
        }
        *value = copyText(text);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getPotentialCapabilities(jvmtiEnv*, jvmtiCapabilities* capabilities) {
        // Sets every bit, so the agent finds any capability on offer.
        std::memset(capabilities, 0xFF, sizeof *capabilities);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL addCapabilities(jvmtiEnv*, const jvmtiCapabilities* capabilities) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        // The capabilities are bit fields, so they are combined byte by byte: holding 0x01 and
        // adding 0x04 gives 0x05.
        auto* out = reinterpret_cast<unsigned char*>(&m().capabilities_);
        const auto* in = reinterpret_cast<const unsigned char*>(capabilities);
        for (size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) out[i] |= in[i];
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL relinquishCapabilities(jvmtiEnv*, const jvmtiCapabilities* capabilities) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        auto* out = reinterpret_cast<unsigned char*>(&m().capabilities_);
        const auto* in = reinterpret_cast<const unsigned char*>(capabilities);
        // Clears just the bits named in the request: 0x05 without 0x04 leaves 0x01. Bits not held
        // are no error.
        for (size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) out[i] &= static_cast<unsigned char>(~in[i]);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getCapabilities(jvmtiEnv*, jvmtiCapabilities* capabilities) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        *capabilities = m().capabilities_;
        return JVMTI_ERROR_NONE;
    }
    // Keeps tables, callbacks and records, which go with the machine.
    static jvmtiError JNICALL disposeEnvironment(jvmtiEnv*) { return JVMTI_ERROR_NONE; }
    static jvmtiError JNICALL addToBootstrapSearch(jvmtiEnv*, const char* segment) {
        // Recorded with its argument, so calls() shows which path the agent added. The path itself
        // is not opened.
        m().record(std::string("AddToBootstrapClassLoaderSearch ") + segment);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL forceGc(jvmtiEnv*) {
        m().record("ForceGarbageCollection");
        return JVMTI_ERROR_NONE;
    }
    // On an unattached thread it writes null and also returns the error.
    static jvmtiError JNICALL getCurrentThread(jvmtiEnv*, jthread* thread) {
        Object* current = currentThread();
        *thread = static_cast<jthread>(ref(current));
        return current != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_UNATTACHED_THREAD;
    }
    // An ended thread is refused, though its object and the stored pointer still exist.
    static jvmtiError JNICALL getThreadLocalStorage(jvmtiEnv*, jthread thread, void** data) {
        Object* target = threadOrCurrent(thread);
        if (target == nullptr) return JVMTI_ERROR_UNATTACHED_THREAD;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            if (!target->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
            *data = target->localStorage;
        }
        // Sleeps after the lock is released and after null was read. Another thread can store a
        // value meanwhile, and the caller still gets null, so a test can widen the gap between an
        // agent's check and its store.
        const int64_t pause = m().emptyStoragePause_.load();
        if (*data == nullptr && pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
        return JVMTI_ERROR_NONE;
    }
    // Overwrites without looking at the old value; whoever stored that one remains responsible for
    // it.
    static jvmtiError JNICALL setThreadLocalStorage(jvmtiEnv*, jthread thread, const void* data) {
        Object* target = threadOrCurrent(thread);
        if (target == nullptr) return JVMTI_ERROR_UNATTACHED_THREAD;
        std::lock_guard<std::mutex> lock(m().mutex_);
        if (!target->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
        target->localStorage = const_cast<void*>(data);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getThreadInfo(jvmtiEnv*, jthread thread, jvmtiThreadInfo* info) {
        Object* target = threadOrCurrent(thread);
        if (target == nullptr) return JVMTI_ERROR_INVALID_THREAD;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            name = target->text;
        }
        *info = jvmtiThreadInfo{};
        // The name is a tracked allocation the caller must return. Every thread reports the one
        // group the machine has.
        info->name = copyText(name);
        info->priority = 5;
        info->thread_group = static_cast<jthreadGroup>(ref(m().threadGroup_));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getThreadGroupInfo(jvmtiEnv*, jthreadGroup group, jvmtiThreadGroupInfo* info) {
        *info = jvmtiThreadGroupInfo{};
        info->name = copyText(obj(group)->text);
        info->max_priority = 10;
        return JVMTI_ERROR_NONE;
    }
    // The caller holds the mutex, as alive and suspended change under it. A live thread gives 0x5,
    // with the suspended bit 0x100005.
    static jint stateOf(Object* thread) {
        if (!thread->alive) return JVMTI_THREAD_STATE_TERMINATED;
        return JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE |
               (thread->suspended ? JVMTI_THREAD_STATE_SUSPENDED : 0);
    }
    static jvmtiError JNICALL getThreadState(jvmtiEnv*, jthread thread, jint* state) {
        Object* target = threadOrCurrent(thread);
        if (target == nullptr) return JVMTI_ERROR_INVALID_THREAD;
        std::lock_guard<std::mutex> lock(m().mutex_);
        *state = stateOf(target);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getAllThreads(jvmtiEnv*, jint* count, jthread** threads) {
        // A snapshot: allocate locks the mutex itself, and the copied handles stay valid if a
        // thread ends meanwhile. A thread leaves threads_ already in sendThreadEnd, before its
        // ThreadEnd callback.
        std::vector<Object*> live;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            live = m().threads_;
        }
        *threads = static_cast<jthread*>(allocate(sizeof(jthread) * live.size()));
        for (size_t i = 0; i < live.size(); ++i) (*threads)[i] = static_cast<jthread>(ref(live[i]));
        *count = static_cast<jint>(live.size());
        return JVMTI_ERROR_NONE;
    }
    // Shared by the single and the list calls. Asking for the state the thread already has is an
    // error, so suspending twice gives THREAD_SUSPENDED the second time and one resume undoes both
    // calls.
    static jvmtiError suspend(Object* thread, bool suspended) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        if (!thread->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
        if (thread->suspended == suspended) {
            return suspended ? JVMTI_ERROR_THREAD_SUSPENDED : JVMTI_ERROR_THREAD_NOT_SUSPENDED;
        }
        thread->suspended = suspended;
        return JVMTI_ERROR_NONE;
    }
    // Recorded in calls() before the outcome is known, so a failed attempt shows too.
    static jvmtiError JNICALL suspendThread(jvmtiEnv*, jthread thread) {
        m().record("SuspendThread");
        return suspend(threadOrCurrent(thread), true);
    }
    static jvmtiError JNICALL resumeThread(jvmtiEnv*, jthread thread) {
        return suspend(threadOrCurrent(thread), false);
    }
    static jvmtiError JNICALL suspendThreadList(jvmtiEnv*, jint count, const jthread* list, jvmtiError* results) {
        m().record("SuspendThreadList " + std::to_string(count));
        // Each thread's outcome goes to its place in results. The call itself succeeds even when
        // some of them fail, so the caller must look at the array.
        for (jint i = 0; i < count; ++i) results[i] = suspend(obj(list[i]), true);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL resumeThreadList(jvmtiEnv*, jint count, const jthread* list, jvmtiError* results) {
        m().record("ResumeThreadList " + std::to_string(count));
        for (jint i = 0; i < count; ++i) results[i] = suspend(obj(list[i]), false);
        return JVMTI_ERROR_NONE;
    }
    // Stack infos with their frames in one allocation, as JVMTI hands them out.
    static jvmtiStackInfo* stacksOf(const std::vector<Object*>& threads, jint maxFrames) {
        // Frames and states are gathered in one locked pass, which gives the total size before the
        // allocation that needs it.
        std::vector<std::vector<Method*>> frames;
        std::vector<jint> states;
        size_t total = 0;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            for (Object* thread : threads) {
                std::vector<Method*> own = thread->frames;
                // Cuts from the end, so the frames nearest the top of the stack remain.
                if (own.size() > static_cast<size_t>(maxFrames)) own.resize(static_cast<size_t>(maxFrames));
                total += own.size();
                frames.push_back(std::move(own));
                states.push_back(stateOf(thread));
            }
        }
        const size_t head = sizeof(jvmtiStackInfo) * threads.size();
        // All infos come first and all frames after them. Two threads with 3 and 1 frames make 2
        // infos and 4 frames, the first info pointing at frame 0 and the second at frame 3. One
        // Deallocate of the result frees everything.
        auto* block = static_cast<unsigned char*>(allocate(head + sizeof(jvmtiFrameInfo) * total));
        auto* infos = reinterpret_cast<jvmtiStackInfo*>(block);
        auto* frameBlock = reinterpret_cast<jvmtiFrameInfo*>(block + head);
        for (size_t i = 0; i < threads.size(); ++i) {
            infos[i].thread = static_cast<jthread>(ref(threads[i]));
            infos[i].state = states[i];
            // Taken before the loop below moves frameBlock on to the next thread's frames.
            infos[i].frame_buffer = frameBlock;
            infos[i].frame_count = static_cast<jint>(frames[i].size());
            for (Method* method : frames[i]) *frameBlock++ = {reinterpret_cast<jmethodID>(method), 0};
        }
        return infos;
    }
    static jvmtiError JNICALL getAllStackTraces(jvmtiEnv*, jint maxFrames, jvmtiStackInfo** infos, jint* count) {
        // Counts capture requests, not threads, and covers the calls for a list as well.
        ++m().stackCaptures_;
        std::vector<Object*> live;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            // The lock is released before stacksOf takes it again. A thread that ends in between
            // is still reported, with the terminated state.
            live = m().threads_;
        }
        *infos = stacksOf(live, maxFrames);
        *count = static_cast<jint>(live.size());
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getThreadListStackTraces(jvmtiEnv*, jint count, const jthread* list, jint maxFrames,
                                                       jvmtiStackInfo** infos) {
        ++m().stackCaptures_;
        std::vector<Object*> threads;
        // The handles are used as given, so a null entry does not stand for the calling thread
        // here.
        for (jint i = 0; i < count; ++i) threads.push_back(obj(list[i]));
        *infos = stacksOf(threads, maxFrames);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getStackTrace(jvmtiEnv*, jthread thread, jint start, jint maxFrames,
                                            jvmtiFrameInfo* frames, jint* count) {
        Object* target = threadOrCurrent(thread);
        if (target == nullptr) return JVMTI_ERROR_INVALID_THREAD;
        std::lock_guard<std::mutex> lock(m().mutex_);
        jint n = 0;
        // Copies from the given depth until the stack or the room ends: start 1 and room for 2 on
        // a stack of 4 gives frames 1 and 2 and a count of 2. A start past the end gives 0 and no
        // error.
        for (size_t i = static_cast<size_t>(start); i < target->frames.size() && n < maxFrames; ++i) {
            frames[n++] = {reinterpret_cast<jmethodID>(target->frames[i]), 0};
        }
        *count = n;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getThreadCpuTime(jvmtiEnv*, jthread thread, jlong* nanos) {
        // The system clock used below measures the calling thread, so another thread's time is
        // reported as 0.
        if (thread != nullptr && obj(thread) != currentThread()) {
            *nanos = 0;
            return JVMTI_ERROR_NONE;
        }
        return getCurrentThreadCpuTime(nullptr, nanos);
    }
    static jvmtiError JNICALL getCurrentThreadCpuTime(jvmtiEnv*, jlong* nanos) {
        timespec now{};
        // Seconds are widened to 64 bits before the multiplication: 2 s and 500 ns give
        // 2000000500.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        *nanos = static_cast<jlong>(now.tv_sec) * 1000000000 + now.tv_nsec;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getTime(jvmtiEnv*, jlong* nanos) {
        timespec now{};
        // Monotonic, so differences between two readings are not disturbed when the system's date
        // is set.
        clock_gettime(CLOCK_MONOTONIC, &now);
        *nanos = static_cast<jlong>(now.tv_sec) * 1000000000 + now.tv_nsec;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getTimerInfo(jvmtiEnv*, jvmtiTimerInfo* info) {
        *info = jvmtiTimerInfo{};
        info->max_value = -1;
        info->kind = JVMTI_TIMER_ELAPSED;
        return JVMTI_ERROR_NONE;
    }
    // Tags live on the object itself, so they are shared by every holder of its handle and can be
    // read by tagOf().
    static jvmtiError JNICALL getTag(jvmtiEnv*, jobject object, jlong* tag) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        *tag = obj(object)->tag;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL setTag(jvmtiEnv*, jobject object, jlong tag) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        obj(object)->tag = tag;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getObjectHashCode(jvmtiEnv*, jobject object, jint* hash) {
        *hash = static_cast<jint>(reinterpret_cast<uintptr_t>(object) >> 4);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassSignature(jvmtiEnv*, jclass klass, char** signature, char** generic) {
        const std::string& name = obj(klass)->text;
        // Array names are already signatures and stay as they are, so "[B" remains "[B", while
        // "java/lang/String" becomes "Ljava/lang/String;".
        if (signature != nullptr) *signature = copyText(name[0] == '[' ? name : "L" + name + ";");
        if (generic != nullptr) *generic = nullptr;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassStatus(jvmtiEnv*, jclass, jint* status) {
        *status = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_INITIALIZED;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getSourceFileName(jvmtiEnv*, jclass klass, char** source) {
        const std::string& name = obj(klass)->text;
        *source = copyText(name.substr(name.rfind('/') + 1) + ".java");
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassModifiers(jvmtiEnv*, jclass, jint* modifiers) {
        *modifiers = 1;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassMethods(jvmtiEnv*, jclass, jint* count, jmethodID** methods) {
        *count = 0;
        *methods = static_cast<jmethodID*>(allocate(0));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassFields(jvmtiEnv*, jclass, jint* count, jfieldID** fields) {
        *count = 0;
        *fields = static_cast<jfieldID*>(allocate(0));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL isInterface(jvmtiEnv*, jclass, jboolean* answer) {
        *answer = JNI_FALSE;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL isModifiableClass(jvmtiEnv*, jclass klass, jboolean* answer) {
        std::lock_guard<std::mutex> lock(m().mutex_);
        *answer = obj(klass)->modifiable;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getClassLoader(jvmtiEnv*, jclass, jobject* loader) {
        *loader = nullptr;
        return JVMTI_ERROR_NONE;
    }
    // Lists the classes added by defineLoadedClass, not those that merely came into being through
    // a lookup by name.
    static jvmtiError JNICALL getLoadedClasses(jvmtiEnv*, jint* count, jclass** classes) {
        std::vector<Object*> loaded;
        {
            std::lock_guard<std::mutex> lock(m().mutex_);
            loaded = m().loadedClasses_;
        }
        *classes = static_cast<jclass*>(allocate(sizeof(jclass) * loaded.size()));
        for (size_t i = 0; i < loaded.size(); ++i) (*classes)[i] = static_cast<jclass>(ref(loaded[i]));
        *count = static_cast<jint>(loaded.size());
        return JVMTI_ERROR_NONE;
    }
    // Runs the load hook again for each class that has a class file, on the calling thread and
    // with no loader. Classes without bytes are skipped silently.
    static jvmtiError JNICALL retransformClasses(jvmtiEnv*, jint count, const jclass* classes) {
        m().record("RetransformClasses " + std::to_string(count));
        for (jint i = 0; i < count; ++i) {
            Object* klass = obj(classes[i]);
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(m().mutex_);
                // Copied so that the hook runs without the lock, since the agent's callback calls
                // back into the tables.
                bytes = klass->bytes;
            }
            // The class handle is passed, which tells the agent this is not a first load. The
            // hook's result is not kept, so klass->bytes stays as defined.
            if (!bytes.empty()) m().passThroughHook(attachedEnv, classes[i], klass->text, bytes, nullptr);
        }
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getMethodName(jvmtiEnv*, jmethodID method, char** name, char** signature,
                                            char** generic) {
        // JVMTI lets the caller pass null for each part it does not want, and nothing is allocated
        // for those.
        if (name != nullptr) *name = copyText(meth(method)->name);
        if (signature != nullptr) *signature = copyText(meth(method)->signature);
        if (generic != nullptr) *generic = nullptr;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getMethodDeclaringClass(jvmtiEnv*, jmethodID method, jclass* klass) {
        *klass = static_cast<jclass>(ref(meth(method)->klass));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getMethodModifiers(jvmtiEnv*, jmethodID, jint* modifiers) {
        *modifiers = 1;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL absent(jvmtiEnv*, jmethodID, jint*, jvmtiLineNumberEntry**) {
        // The answer JVMTI gives for classes compiled without line numbers, so agents must manage
        // without them.
        return JVMTI_ERROR_ABSENT_INFORMATION;
    }
    static jvmtiError JNICALL getOwnedMonitorInfo(jvmtiEnv*, jthread, jint* count, jobject** monitors) {
        *count = 0;
        *monitors = static_cast<jobject*>(allocate(0));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getCurrentContendedMonitor(jvmtiEnv*, jthread, jobject* monitor) {
        *monitor = nullptr;
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL getObjectMonitorUsage(jvmtiEnv*, jobject, jvmtiMonitorUsage* usage) {
        *usage = jvmtiMonitorUsage{};
        return JVMTI_ERROR_NONE;
    }

    // Fills the tables in layers: first every listed slot gets its fallback, then the call and
    // field slots get zero answers, then the real functions go in. Later layers overwrite earlier
    // ones, so the order must stay.
    static void fill(FakeJvm& jvm) {
        JNIInvokeInterface_& invoke = jvm.invoke_;
        invoke.DestroyJavaVM = &destroyJavaVm;
        invoke.AttachCurrentThread = &attach;
        invoke.DetachCurrentThread = &detach;
        invoke.GetEnv = &getEnv;
        invoke.AttachCurrentThreadAsDaemon = &attach;

        JNINativeInterface_& jni = jvm.jniTable_;
// The braces give each slot its own local Tag, whose name() is the slot's spelling. The slot list
// is included again for JVMTI with the other macro defined.
#define QV_JNI_SLOT(slot)                                                    \
    {                                                                        \
        struct Tag {                                                         \
            static const char* name() { return #slot; }                      \
        };                                                                   \
        jni.slot = &Missing<Tag, decltype(JNINativeInterface_::slot)>::call; \
    }
#include "support/java/FakeJvmSlots.inc"
#undef QV_JNI_SLOT
// Takes the signature from the slot itself, so the same macro serves fixed and variadic functions.
#define QV_ZERO(slot) jni.slot = &Zero<decltype(JNINativeInterface_::slot)>::call;
// Covers the nine ways JNI calls a method with one result type: virtual, nonvirtual and static,
// each with variadic, va_list and array arguments.
#define QV_ZERO_CALLS(type)                                                                                         \
    QV_ZERO(Call##type##Method)                                                                                     \
    QV_ZERO(Call##type##MethodV)                                                                                    \
    QV_ZERO(Call##type##MethodA) QV_ZERO(CallNonvirtual##type##Method) QV_ZERO(CallNonvirtual##type##MethodV)       \
        QV_ZERO(CallNonvirtual##type##MethodA) QV_ZERO(CallStatic##type##Method) QV_ZERO(CallStatic##type##MethodV) \
            QV_ZERO(CallStatic##type##MethodA)
#define QV_ZERO_FIELDS(type) \
    QV_ZERO(Get##type##Field) QV_ZERO(Set##type##Field) QV_ZERO(GetStatic##type##Field) QV_ZERO(SetStatic##type##Field)
        // Ten result types make 90 call slots and nine field types make 36 field slots. Void has
        // calls but no fields.
        QV_ZERO_CALLS(Object)
        QV_ZERO_CALLS(Boolean)
        QV_ZERO_CALLS(Byte) QV_ZERO_CALLS(Char) QV_ZERO_CALLS(Short) QV_ZERO_CALLS(Int) QV_ZERO_CALLS(Long)
            QV_ZERO_CALLS(Float) QV_ZERO_CALLS(Double) QV_ZERO_CALLS(Void) QV_ZERO_FIELDS(Object)
                QV_ZERO_FIELDS(Boolean) QV_ZERO_FIELDS(Byte) QV_ZERO_FIELDS(Char) QV_ZERO_FIELDS(Short)
                    QV_ZERO_FIELDS(Int) QV_ZERO_FIELDS(Long) QV_ZERO_FIELDS(Float) QV_ZERO_FIELDS(Double)
#undef QV_ZERO_FIELDS
#undef QV_ZERO_CALLS
#undef QV_ZERO
                        jni.GetVersion = &getVersion;
        jni.FindClass = &findClass;
        jni.GetObjectClass = &getObjectClass;
        jni.GetSuperclass = &getSuperclass;
        jni.ExceptionCheck = &exceptionCheck;
        jni.ExceptionOccurred = &exceptionOccurred;
        jni.ExceptionClear = &exceptionNothing;
        jni.ExceptionDescribe = &exceptionNothing;
        jni.ThrowNew = &throwNew;
        jni.NewGlobalRef = &newGlobalRef;
        jni.DeleteGlobalRef = &deleteGlobalRef;
        jni.DeleteLocalRef = &deleteLocalRef;
        jni.NewLocalRef = &newLocalRef;
        jni.IsSameObject = &isSameObject;
        jni.PushLocalFrame = &pushLocalFrame;
        jni.PopLocalFrame = &popLocalFrame;
        jni.EnsureLocalCapacity = &ensureLocalCapacity;
        jni.GetMethodID = &getMethodId;
        // Static and instance lookups share a function, as the machine does not tell such members
        // apart.
        jni.GetStaticMethodID = &getMethodId;
        jni.GetFieldID = &getFieldId;
        jni.GetStaticFieldID = &getFieldId;
        jni.IsInstanceOf = &isInstanceOf;
        jni.NewObject = &newObject;
        jni.NewObjectV = &newObjectV;
        jni.NewObjectA = &newObjectA;
        jni.AllocObject = &allocObject;
        jni.NewStringUTF = &newStringUtf;
        jni.GetStringUTFLength = &getStringUtfLength;
        jni.GetStringUTFChars = &getStringUtfChars;
        jni.ReleaseStringUTFChars = &releaseStringUtfChars;
        jni.NewByteArray = &newByteArray;
        jni.GetArrayLength = &getArrayLength;
        jni.GetByteArrayElements = &getByteArrayElements;
        jni.ReleaseByteArrayElements = &releaseByteArrayElements;
        jni.GetByteArrayRegion = &getByteArrayRegion;
        jni.SetByteArrayRegion = &setByteArrayRegion;
        jni.NewObjectArray = &newObjectArray;
        jni.GetObjectArrayElement = &getObjectArrayElement;
        jni.SetObjectArrayElement = &setObjectArrayElement;
        jni.DefineClass = &defineClass;
        jni.RegisterNatives = &registerNatives;
        jni.GetJavaVM = &getJavaVm;
        jni.GetDirectBufferAddress = &getDirectBufferAddress;
        jni.GetDirectBufferCapacity = &getDirectBufferCapacity;
        jni.NewWeakGlobalRef = &newWeakGlobalRef;
        jni.DeleteWeakGlobalRef = &deleteWeakGlobalRef;
        jni.GetObjectRefType = &getObjectRefType;

        jvmtiInterface_1_& t = jvm.jvmtiTable_;
// Unlike JNI, a JVMTI function may fail by its return code, so the fallback answers with an error
// instead of aborting.
#define QV_JVMTI_SLOT(slot)                                                  \
    {                                                                        \
        struct Tag {                                                         \
            static const char* name() { return #slot; }                      \
        };                                                                   \
        t.slot = &Unavailable<Tag, decltype(jvmtiInterface_1_::slot)>::call; \
    }
#include "support/java/FakeJvmSlots.inc"
#undef QV_JVMTI_SLOT
        t.SetEventNotificationMode = &setEventNotificationMode;
        t.SetEventCallbacks = &setEventCallbacks;
        t.GetPhase = &getPhase;
        t.GetVersionNumber = &getVersionNumber;
        t.GetErrorName = &getErrorName;
        t.Allocate = &allocateMemory;
        t.Deallocate = &deallocate;
        t.GetSystemProperty = &getSystemProperty;
        t.GetPotentialCapabilities = &getPotentialCapabilities;
        t.AddCapabilities = &addCapabilities;
        t.RelinquishCapabilities = &relinquishCapabilities;
        t.GetCapabilities = &getCapabilities;
        t.DisposeEnvironment = &disposeEnvironment;
        t.AddToBootstrapClassLoaderSearch = &addToBootstrapSearch;
        t.ForceGarbageCollection = &forceGc;
        t.GetCurrentThread = &getCurrentThread;
        t.GetThreadLocalStorage = &getThreadLocalStorage;
        t.SetThreadLocalStorage = &setThreadLocalStorage;
        t.GetThreadInfo = &getThreadInfo;
        t.GetThreadGroupInfo = &getThreadGroupInfo;
        t.GetThreadState = &getThreadState;
        t.GetAllThreads = &getAllThreads;
        t.SuspendThread = &suspendThread;
        t.ResumeThread = &resumeThread;
        t.SuspendThreadList = &suspendThreadList;
        t.ResumeThreadList = &resumeThreadList;
        t.GetAllStackTraces = &getAllStackTraces;
        t.GetThreadListStackTraces = &getThreadListStackTraces;
        t.GetStackTrace = &getStackTrace;
        t.GetThreadCpuTime = &getThreadCpuTime;
        t.GetCurrentThreadCpuTime = &getCurrentThreadCpuTime;
        t.GetTime = &getTime;
        t.GetTimerInfo = &getTimerInfo;
        t.GetTag = &getTag;
        t.SetTag = &setTag;
        t.GetObjectHashCode = &getObjectHashCode;
        t.GetClassSignature = &getClassSignature;
        t.GetClassStatus = &getClassStatus;
        t.GetSourceFileName = &getSourceFileName;
        t.GetClassModifiers = &getClassModifiers;
        t.GetClassMethods = &getClassMethods;
        t.GetClassFields = &getClassFields;
        t.IsInterface = &isInterface;
        t.IsModifiableClass = &isModifiableClass;
        t.GetClassLoader = &getClassLoader;
        t.GetLoadedClasses = &getLoadedClasses;
        t.RetransformClasses = &retransformClasses;
        t.GetMethodName = &getMethodName;
        t.GetMethodDeclaringClass = &getMethodDeclaringClass;
        t.GetMethodModifiers = &getMethodModifiers;
        t.GetLineNumberTable = &absent;
        t.GetOwnedMonitorInfo = &getOwnedMonitorInfo;
        t.GetCurrentContendedMonitor = &getCurrentContendedMonitor;
        t.GetObjectMonitorUsage = &getObjectMonitorUsage;
    }

    template <typename Tag, typename F>
    struct Unavailable;
    // Every JVMTI function returns jvmtiError, so the result type is fixed here and other slots
    // would not compile.
    template <typename Tag, typename... A>
    struct Unavailable<Tag, jvmtiError(JNICALL*)(A...)> {
        static jvmtiError JNICALL call(A...) {
            // The prefix tells record() to file the name under unavailable_ and not among the
            // calls.
            m().record(std::string("unavailable ") + Tag::name());
            return JVMTI_ERROR_NOT_AVAILABLE;
        }
    };
    template <typename Tag, typename... A>
    struct Unavailable<Tag, jvmtiError(JNICALL*)(A..., ...)> {
        static jvmtiError JNICALL call(A..., ...) {
            m().record(std::string("unavailable ") + Tag::name());
            return JVMTI_ERROR_NOT_AVAILABLE;
        }
    };
};

// ---------------------------------------------------------------------------------------------

FakeJvm::FakeJvm() {
    FakeJvm* expected = nullptr;
    // Claims the global pointer in one atomic step. If another machine holds it, the exception
    // leaves that machine's claim in place, because no destructor runs for an object that was
    // never completed.
    if (!currentMachine.compare_exchange_strong(expected, this)) throw std::logic_error("one FakeJvm at a time");
    // Must come before the tables are hooked up and used, since a slot without a function would be
    // a null call.
    Tables::fill(*this);
    vm_.functions = &invoke_;
    jvmti_.functions = &jvmtiTable_;
    threadGroup_ = make(GROUP, "main");
    // What GetSystemProperty knows at the start. Tests add or replace entries with
    // setSystemProperty; other names answer NOT_AVAILABLE.
    properties_ = {{"java.vm.vendor", "Fake Machines"},
                   {"java.vendor", "Fake Machines"},
                   {"java.vm.version", "1.8.0-fake"},
                   {"java.version", "1.8.0"},
                   {"java.vm.name", "Fake VM"},
                   {"java.vm.info", "fake"},
                   {"java.runtime.version", "1.8.0-fake"},
                   {"java.class.path", "."},
                   {"java.home", "/nonexistent"},
                   {"os.name", "Linux"},
                   {"os.arch", "amd64"},
                   {"user.dir", "/tmp"},
                   {"sun.java.command", "fake.Main"}};
}

FakeJvm::~FakeJvm() {
    // Frees what the agent never returned. To check for leaks, read liveAllocations() before the
    // machine goes.
    for (void* block : allocations_) std::free(block);
    FakeJvm* self = this;
    // Releases the claim so that the next test can build a machine. Table calls made in between
    // abort in current().
    currentMachine.compare_exchange_strong(self, nullptr);
}

FakeJvm* FakeJvm::current() {
    FakeJvm* machine = currentMachine.load();
    // Reached by a thread that outlives the machine. Stopping here beats following a pointer to a
    // destroyed object.
    if (machine == nullptr) {
        std::fprintf(stderr, "FakeJvm: a call after the fake machine went\n");
        std::abort();
    }
    return machine;
}

// Locks the mutex itself. The objects are held by pointer, so their addresses, which serve as
// handles, do not move when the list grows, and nothing is removed before the machine is
// destroyed.
FakeJvm::Object* FakeJvm::make(int kind, const std::string& text) {
    auto object = std::make_unique<Object>();
    object->kind = kind;
    object->text = text;
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.push_back(std::move(object));
    return objects_.back().get();
}

FakeJvm::Object* FakeJvm::classNamed(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = classes_.find(name);
        if (found != classes_.end()) return found->second;
    }
    // Made outside the lock because make() takes it. Two threads may both get here for the same
    // name; emplace keeps the first, and both return that one, so a name always has a single class
    // object.
    Object* made = make(CLASS, name);
    std::lock_guard<std::mutex> lock(mutex_);
    auto inserted = classes_.emplace(name, made);
    return inserted.first->second;
}

FakeJvm::Method* FakeJvm::method(Object* klass, const std::string& name, const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    // No search for an earlier entry: each call makes a new id that lives as long as the machine.
    methods_.push_back(std::make_unique<Method>(Method{klass, name, signature}));
    return methods_.back().get();
}

void FakeJvm::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The prefix is 12 characters long with its space, so "unavailable GetFoo" is stored as
    // "GetFoo" in the other list.
    if (call.compare(0, 12, "unavailable ") == 0) {
        unavailable_.push_back(call.substr(12));
    } else {
        calls_.push_back(call);
    }
}

void FakeJvm::setSystemProperty(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_[name] = value;
}

// Only changes what GetPhase answers. The send methods neither check the phase nor move it on, so
// a test sets it to match the events it sends.
void FakeJvm::setPhase(jvmtiPhase phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
}

// Makes the calling thread a Java thread without sending events; the invocation interface and
// JavaThread send them around it. On a thread already attached the new name is ignored.
JNIEnv* FakeJvm::attach(const std::string& name) {
    if (attachedEnv != nullptr) return attachedEnv;
    Object* thread = make(THREAD, name);
    thread->klass = classNamed("java/lang/Thread");
    auto env = std::make_unique<Env>();
    env->functions = &jniTable_;
    env->thread = thread;
    // The raw pointer is taken first, as the move below empties env.
    JNIEnv* made = env.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        envs_.push_back(std::move(env));
        threads_.push_back(thread);
    }
    attachedEnv = made;
    return made;
}

// Does nothing for a thread already gone, which happens regularly: sendThreadEnd removes it and
// detach() tries again.
void FakeJvm::unlist(Object* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (*it == thread) {
            threads_.erase(it);
            break;
        }
    }
}

// Ends the thread for the machine, without an event. The object stays, so handles the agent kept
// remain readable and answer THREAD_NOT_ALIVE.
void FakeJvm::detach() {
    if (attachedEnv == nullptr) return;
    Object* thread = static_cast<Env*>(attachedEnv)->thread;
    unlist(thread);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thread->alive = false;
    }
    attachedEnv = nullptr;
}

JNIEnv* FakeJvm::currentEnv() { return attachedEnv; }

jthread FakeJvm::threadOf(JNIEnv* env) { return static_cast<jthread>(Tables::ref(static_cast<Env*>(env)->thread)); }

// Names are given top frame first and split at the last dot: "app/Job.run" gives class "app/Job"
// and method "run", and plain "run" goes to class "Main". Each call replaces the whole stack.
void FakeJvm::setFrames(JNIEnv* env, const std::vector<std::string>& names) {
    std::vector<Method*> frames;
    for (const std::string& name : names) {
        const size_t dot = name.rfind('.');
        Object* klass = classNamed(dot == std::string::npos ? "Main" : name.substr(0, dot));
        frames.push_back(method(klass, dot == std::string::npos ? name : name.substr(dot + 1), "()V"));
    }
    // Locked only for the swap, because classNamed and method lock on their own.
    std::lock_guard<std::mutex> lock(mutex_);
    static_cast<Env*>(env)->thread->frames = std::move(frames);
}

// Adds the class without sending events. Each call appends to the list, so defining a name twice
// lists the same object twice, with the newer bytes and setting.
jclass FakeJvm::defineLoadedClass(const std::string& name, jboolean modifiable, const std::string& classFile) {
    Object* klass = classNamed(name);
    std::lock_guard<std::mutex> lock(mutex_);
    klass->modifiable = modifiable;
    klass->bytes = classFile;
    loadedClasses_.push_back(klass);
    return static_cast<jclass>(Tables::ref(klass));
}

jlong FakeJvm::tagOf(jclass klass) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Tables::obj(klass)->tag;
}

int FakeJvm::loadedClassCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(loadedClasses_.size());
}

bool FakeJvm::hasLiveThread(const std::string& name) const {
    // Goes through liveThreadNames(), which takes the lock, so it must not be held here.
    const std::vector<std::string> names = liveThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> FakeJvm::liveThreadNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (Object* thread : threads_) names.push_back(thread->text);
    return names;
}

// Runs the body as a Java thread's whole life: attach, start event, body, end event, detach. Name
// and body are copied because the new thread may outlast the constructor's arguments. The machine
// is held by reference and must outlive the thread.
FakeJvm::JavaThread::JavaThread(FakeJvm& jvm, std::string name, std::function<void(JNIEnv*)> body)
    : thread_([&jvm, name, body]() {
          JNIEnv* env = jvm.attach(name);
          jvm.sendThreadStart(env);
          // An empty function is allowed and gives a thread that only starts and ends.
          if (body) body(env);
          jvm.sendThreadEnd(env);
          jvm.detach();
      }) {}

// Destroying a std::thread that was not joined terminates the program, so this waits for the body
// to finish.
FakeJvm::JavaThread::~JavaThread() { join(); }

void FakeJvm::JavaThread::join() {
    // After the first join the thread is no longer joinable, so a test may join early and the
    // destructor then does nothing.
    if (thread_.joinable()) thread_.join();
}

// The common path of all events. It returns true when the event was enabled and its callback was
// set, which the passed function decides.
template <typename Call>
bool FakeJvm::deliver(jvmtiEvent event, Call call) {
    jvmtiEventCallbacks callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enabled_.count(event) == 0) return false;
        // Copied so that the callback runs without the lock; it will usually call table functions
        // that take it. An agent that disables an event at this moment may therefore still get one
        // last call.
        callbacks = callbacks_;
    }
    return call(callbacks);
}

bool FakeJvm::isEnabled(jvmtiEvent event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_.count(event) != 0;
}

bool FakeJvm::sendVmStart(JNIEnv* env) {
    return deliver(JVMTI_EVENT_VM_START, [&](const jvmtiEventCallbacks& c) {
        if (c.VMStart == nullptr) return false;
        c.VMStart(&jvmti_, env);
        return true;
    });
}

// The thread passed to the agent is the environment's own, so env must not be null.
bool FakeJvm::sendVmInit(JNIEnv* env) {
    return deliver(JVMTI_EVENT_VM_INIT, [&](const jvmtiEventCallbacks& c) {
        if (c.VMInit == nullptr) return false;
        c.VMInit(&jvmti_, env, threadOf(env));
        return true;
    });
}

bool FakeJvm::sendThreadStart(JNIEnv* env) {
    return deliver(JVMTI_EVENT_THREAD_START, [&](const jvmtiEventCallbacks& c) {
        if (c.ThreadStart == nullptr) return false;
        c.ThreadStart(&jvmti_, env, threadOf(env));
        return true;
    });
}

bool FakeJvm::sendThreadEnd(JNIEnv* env) {
    // Removed before the callback, so an agent that lists the threads from it no longer sees this
    // one. It stays alive until detach(), which lets the callback still read and clear its
    // thread-local storage.
    unlist(static_cast<Env*>(env)->thread);
    return deliver(JVMTI_EVENT_THREAD_END, [&](const jvmtiEventCallbacks& c) {
        if (c.ThreadEnd == nullptr) return false;
        c.ThreadEnd(&jvmti_, env, threadOf(env));
        return true;
    });
}

// Sent without an environment or thread, as JVMTI defines it. Nothing is collected; only the
// callback runs.
bool FakeJvm::sendGarbageCollectionStart() {
    return deliver(JVMTI_EVENT_GARBAGE_COLLECTION_START, [&](const jvmtiEventCallbacks& c) {
        if (c.GarbageCollectionStart == nullptr) return false;
        c.GarbageCollectionStart(&jvmti_);
        return true;
    });
}

bool FakeJvm::sendGarbageCollectionFinish() {
    return deliver(JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, [&](const jvmtiEventCallbacks& c) {
        if (c.GarbageCollectionFinish == nullptr) return false;
        c.GarbageCollectionFinish(&jvmti_);
        return true;
    });
}

// A null class tells the agent that this is a first load, not a retransformation.
FakeJvm::HookResult FakeJvm::sendClassFileLoadHook(JNIEnv* env, const std::string& name, const std::string& classFile,
                                                   jobject loader) {
    return passThroughHook(env, nullptr, name, classFile, loader);
}

// Gives a class file to the agent and collects what it returns. The delivered flag says whether a
// callback ran; newBytes stays empty when the agent left the class alone.
FakeJvm::HookResult FakeJvm::passThroughHook(JNIEnv* env, jclass redefined, const std::string& name,
                                             const std::string& classFile, jobject loader) {
    HookResult result;
    result.delivered = deliver(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, [&](const jvmtiEventCallbacks& c) {
        if (c.ClassFileLoadHook == nullptr) return false;
        // Both start as null and zero, since an agent that changes nothing does not write them.
        jint newLength = 0;
        unsigned char* newData = nullptr;
        c.ClassFileLoadHook(&jvmti_, env, redefined, loader, name.c_str(), nullptr, static_cast<jint>(classFile.size()),
                            reinterpret_cast<const unsigned char*>(classFile.data()), &newLength, &newData);
        if (newData != nullptr) {
            result.newBytes.assign(reinterpret_cast<const char*>(newData), static_cast<size_t>(newLength));
            // The agent must have taken the new bytes from JVMTI Allocate. Returning them here
            // balances liveAllocations(), and bytes from elsewhere end up in referenceErrors().
            Tables::deallocate(&jvmti_, newData);
        }
        return true;
    });
    return result;
}

// Plays a whole class load in order: the hook, the definition with the bytes that came out of it,
// then the load and prepare events. The result tells only about the hook.
FakeJvm::HookResult FakeJvm::loadClass(JNIEnv* env, const std::string& name, const std::string& classFile,
                                       jclass* klass) {
    HookResult result = passThroughHook(env, nullptr, name, classFile, nullptr);
    // Empty new bytes mean the agent changed nothing, so the original class file is kept.
    jclass defined = defineLoadedClass(name, JNI_TRUE, result.newBytes.empty() ? classFile : result.newBytes);
    // Written before the events, so a callback that looks at the test's variable finds the class.
    if (klass != nullptr) *klass = defined;
    deliver(JVMTI_EVENT_CLASS_LOAD, [&](const jvmtiEventCallbacks& c) {
        if (c.ClassLoad == nullptr) return false;
        c.ClassLoad(&jvmti_, env, threadOf(env), defined);
        return true;
    });
    deliver(JVMTI_EVENT_CLASS_PREPARE, [&](const jvmtiEventCallbacks& c) {
        if (c.ClassPrepare == nullptr) return false;
        c.ClassPrepare(&jvmti_, env, threadOf(env), defined);
        return true;
    });
    return result;
}

std::vector<std::string> FakeJvm::unavailable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unavailable_;
}

// A test can compare this before and after an action to find global references the agent did not
// delete.
int FakeJvm::liveGlobalReferences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(globals_.size());
}

int FakeJvm::liveThreadGlobalReferences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    // Narrowed to threads, where a forgotten reference would keep a finished Java thread's object
    // in memory.
    for (Object* object : globals_) count += object->kind == THREAD ? 1 : 0;
    return count;
}

std::vector<std::string> FakeJvm::referenceErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return referenceErrors_;
}

// Searches all objects and not the list of live threads, so storage left behind by an ended thread
// still counts.
int FakeJvm::threadsWithLocalStorage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& object : objects_) count += object->kind == THREAD && object->localStorage != nullptr ? 1 : 0;
    return count;
}

// Reads the field directly, so it works after the thread has ended and never pauses as the JVMTI
// call may.
void* FakeJvm::threadLocalStorage(JNIEnv* env) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<Env*>(env)->thread->localStorage;
}

// Blocks handed out through JVMTI and not yet returned. String and array copies from JNI are not
// among them.
int FakeJvm::liveAllocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(allocations_.size());
}

// Covers ended threads as well, so a thread the agent never resumed is still found after it has
// gone.
int FakeJvm::suspendedThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& object : objects_) count += object->kind == THREAD && object->suspended ? 1 : 0;
    return count;
}

// A copy in the order of recording, so a test can read it while other threads go on calling.
std::vector<std::string> FakeJvm::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

}  // namespace testsupport
