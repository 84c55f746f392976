// The method-to-class map: method id to a weak global reference of its declaring class, filled
// at class preparation (with guardmethods), read by the sampler, cleaned by the class-unload
// clean-up task. "MethodClassMapLock" guards it: written under its write lock, read under its
// read lock, which a thread inside a MethodClassMapReadHold does not take a second time.
#include <cinttypes>
#include <exception>
#include <set>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* METHOD_MAP_SOURCE = "src/technology/java/jvmti/JvmtiMethodClassMap.cpp";

// How many MethodClassMapReadHolds the current thread is inside.
thread_local int readHolds = 0;

// A missing configuration counts as debugging switched off.
bool debugGuardMethods(const JvmtiAgent* agent) {
    const JavaConfiguration* configuration = agent->getJavaConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugGuardMethodsNative;
}

// Releases the read side on every way out unless the thread already held it.
class ReadSide {
public:
    // Inside a MethodClassMapReadHold the thread already has the read lock, so lock_ stays null
    // and this object neither locks nor unlocks. A ReadSide does not raise readHolds itself, so
    // two of them must not be nested.
    explicit ReadSide(util::ReadWriteLock& lock) : lock_(readHolds == 0 ? &lock : nullptr) {
        if (lock_ != nullptr) lock_->readLock();
    }
    ~ReadSide() { release(); }
    // Clearing lock_ makes a second call do nothing, so the destructor does not unlock again after
    // an early release.
    void release() {
        if (lock_ != nullptr) lock_->readUnlock();
        lock_ = nullptr;
    }
    ReadSide(const ReadSide&) = delete;
    ReadSide& operator=(const ReadSide&) = delete;

private:
    util::ReadWriteLock* lock_;
};

// Takes the write lock without looking at readHolds, so it must not be created by a thread inside
// a MethodClassMapReadHold: the thread would ask for the write side while holding the read side.
class WriteSide {
public:
    explicit WriteSide(util::ReadWriteLock& lock) : lock_(lock) { lock_.lock(); }
    ~WriteSide() { lock_.unlock(); }
    WriteSide(const WriteSide&) = delete;
    WriteSide& operator=(const WriteSide&) = delete;

private:
    util::ReadWriteLock& lock_;
};

}  // namespace

// Only the outermost hold of a thread takes the lock, and inner ones just count. With two nested
// holds the counter goes 0, 1, 2, 1, 0, and the lock is released at the last step. The counter
// belongs to the thread, so a hold must end on the thread that created it.
JvmtiAgent::MethodClassMapReadHold::MethodClassMapReadHold(JvmtiAgent* agent) : agent_(agent) {
    if (readHolds == 0) agent_->methodClassMapLock_.readLock();
    ++readHolds;
}

JvmtiAgent::MethodClassMapReadHold::~MethodClassMapReadHold() {
    if (--readHolds == 0) agent_->methodClassMapLock_.readUnlock();
}

size_t JvmtiAgent::getMethodClassMapSize() {
    ReadSide hold(methodClassMapLock_);
    return methodClassMap_.size();
}

void JNICALL JvmtiAgent::ClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread, jclass klass) {
    // The virtual machine calls this directly and a C++ exception must not unwind into it, hence
    // the guard around the body. The returns inside leave only the lambda.
    util::guardEntry({"JvmtiAgent::ClassPrepare", METHOD_MAP_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            char* signature = nullptr;
            if (jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE) return;
            const JavaConfiguration* configuration = agent->getJavaConfiguration();
            if (configuration->getDebugFlags()->debugJavaAgentNative) {
                util::Log::logAt(agent->getLog(), util::Log::DEBUG, "ClassPrepare %s", signature);
            }
            // Has to be worked out before the next line frees the signature.
            const bool agentClass = isAgentClassSignature(signature);
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
            if (agentClass) {
                // The agent's own classes are kept out of the method map; their method ids go to
                // the agent's separate list instead. JVMTI lists the methods of prepared classes
                // only, which is why this waits for the ClassPrepare event.
                jint count = 0;
                jmethodID* methods = nullptr;
                if (jvmti->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) {
                    for (jint i = 0; i < count; ++i) agent->addAgentMethodId(methods[i]);
                    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
                }
                return;
            }
            if (configuration->isGuardMethods()) agent->putPreparedClass(env, klass);
        } catch (const std::exception& e) {
            util::Log::logAt(agent->getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s", METHOD_MAP_SOURCE,
                             __LINE__, e.what());
        }
    });
}

void JvmtiAgent::putPreparedClass(JNIEnv* env, jclass klass) {
    jobject loader = nullptr;
    // A null loader means the bootstrap loader, whose classes are not unloaded, so their methods
    // need no entry. Other loaders are only tested for presence, and the local reference is
    // dropped at once.
    if (jvmti_->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE || loader == nullptr) return;
    env->DeleteLocalRef(loader);
    jint count = 0;
    jmethodID* methods = nullptr;
    if (jvmti_->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return;
    if (count <= 0) {
        if (methods != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(methods));
        return;
    }
    // One weak reference serves all methods of the class. It does not keep the class from being
    // unloaded, and it is why entries must be removed as a group before the reference is deleted.
    jweak weak = env->NewWeakGlobalRef(klass);
    if (weak == nullptr) {
        // A failed NewWeakGlobalRef leaves an OutOfMemoryError pending, which would otherwise
        // surface in the Java code that triggered the event.
        env->ExceptionClear();
        jvmti_->Deallocate(reinterpret_cast<unsigned char*>(methods));
        return;
    }
    const bool debug = debugGuardMethods(this);
    std::vector<jweak> replaced;
    {
        WriteSide hold(methodClassMapLock_);
        for (jint i = 0; i < count; ++i) {
            auto found = methodClassMap_.find(methods[i]);
            // A method id found under another reference has been reused, so that whole older class
            // is dropped. If m1, m2 and m3 map to W1 and the new class brings m1 with W2, all
            // three entries go and m1 is entered again with W2. No entry with W1 is left, so W1 is
            // collected for deletion just once.
            if (found != methodClassMap_.end() && found->second != weak) {
                const jweak old = found->second;
                if (debug) {
                    util::Log::logAt(log_, util::Log::DEBUG, "Removing duplicate methodId %" PRId64 " %d",
                                     static_cast<int64_t>(reinterpret_cast<intptr_t>(methods[i])),
                                     static_cast<int>(getUnloadedClassCount()));
                }
                for (auto it = methodClassMap_.begin(); it != methodClassMap_.end();) {
                    it = it->second == old ? methodClassMap_.erase(it) : std::next(it);
                }
                replaced.push_back(old);
            }
            methodClassMap_[methods[i]] = weak;
        }
    }
    // Can wait until the lock is released: no entry names these references any more, and readers
    // use a reference only while they hold the read lock.
    for (jweak old : replaced) env->DeleteWeakGlobalRef(old);
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(methods));
}

jclass JvmtiAgent::getMethodDeclaringClass(JNIEnv* env, jmethodID method) {
    {
        ReadSide hold(methodClassMapLock_);
        auto found = methodClassMap_.find(method);
        if (found != methodClassMap_.end()) {
            // The local reference is made under the lock because a clean-up could delete the weak
            // one right after. From then on it keeps the class alive, so the lock can go before
            // the checks.
            jobject local = env->NewLocalRef(found->second);
            hold.release();
            // The class was unloaded. Null is returned without passing the method id to JVMTI,
            // where it may no longer be valid.
            if (local == nullptr || env->IsSameObject(local, nullptr)) {
                if (local != nullptr) env->DeleteLocalRef(local);
                return nullptr;
            }
            return static_cast<jclass>(local);
        }
    }
    // Methods without an entry, such as those of bootstrap classes, are looked up through JVMTI,
    // and a failure there throws.
    jclass declaring = nullptr;
    const jvmtiError error = jvmti_->GetMethodDeclaringClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get method declaring class");
    return declaring;
}

bool JvmtiAgent::cleanupMethods() {
    JNIEnv* env = nullptr;
    JavaVM* vm = getJavaVM();
    // GetEnv fails on a thread that is not attached to the virtual machine. Nothing has been
    // cleaned up then, and false tells the caller so.
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK || env == nullptr) {
        return false;
    }
    const bool debug = debugGuardMethods(this);
    // Each reference is tested once, and its verdict is reused for the other methods of the class:
    // 40 methods cost one IsSameObject call. It also gives a class one verdict for the whole pass,
    // even if it is unloaded midway; its entries then wait for the next clean-up.
    std::set<jweak> live;
    std::set<jweak> dead;
    {
        WriteSide hold(methodClassMapLock_);
        if (debug) {
            util::Log::logAt(log_, util::Log::DEBUG, "Start cleanup for %" PRIu64 " methods...",
                             static_cast<uint64_t>(methodClassMap_.size()));
        }
        for (auto it = methodClassMap_.begin(); it != methodClassMap_.end();) {
            const jweak weak = it->second;
            if (live.count(weak) != 0) {
                ++it;
            } else if (dead.count(weak) != 0) {
                it = methodClassMap_.erase(it);
            } else if (!env->IsSameObject(weak, nullptr)) {
                live.insert(weak);
                ++it;
            } else {
                dead.insert(weak);
                it = methodClassMap_.erase(it);
            }
        }
    }
    // Deleted only after the pass, since the loop still compares later entries with these
    // references.
    for (jweak weak : dead) env->DeleteWeakGlobalRef(weak);
    if (debug) {
        // getMethodClassMapSize takes the read lock, so it can be called only now that the write
        // lock is released.
        util::Log::logAt(log_, util::Log::DEBUG, "... %" PRIu64 " methods left after cleanup.",
                         static_cast<uint64_t>(getMethodClassMapSize()));
    }
    return true;
}

}  // namespace technology::java::jvmti
