/*
 * Retransforms already loaded classes on a detached daemon thread of its own. The starter
 * allocates the object and hands it to the thread, which attaches to the virtual machine, filters
 * the loaded classes, marks the chosen ones with a tag and retransforms them in one call.
 * Afterwards each mark is removed and the class goes through the class load callback, whether or
 * not the retransformation succeeded. The completion callback runs last, on the same thread.
 */
#include "technology/java/jvmti/JvmtiRetransformer.h"

#include <memory>
#include <new>

#include "technology/java/JavaAgent.h"
#include "util/AprException.h"
#include "util/AprThread.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/ThreadStack.h"

namespace technology::java::jvmti {

JvmtiRetransformer::JvmtiRetransformer(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad, Choose choose, Done done)
    : agent_(agent), jvmti_(jvmti), classLoad_(classLoad), choose_(std::move(choose)), done_(std::move(done)) {}

// A status other than APR_SUCCESS means that no thread took over: the object is gone and done is
// not called. After success the outcome shows only in the log and through done, which may run
// before this returns.
apr_status_t JvmtiRetransformer::start(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad, Choose choose,
                                       Done done) {
    JvmtiRetransformer* retransformer =
        new (std::nothrow) JvmtiRetransformer(agent, jvmti, classLoad, std::move(choose), std::move(done));
    if (retransformer == nullptr) return APR_ENOMEM;
    // Nobody joins it: detached, and the thread frees the retransformer at its end.
    try {
        util::AprThread::startSelfOwned(
            [retransformer] {
                // Ownership passes to the thread here; until then the handlers below are the ones
                // to delete the object.
                std::unique_ptr<JvmtiRetransformer> owned(retransformer);
                owned->run();
            },
            agent->getPool(), util::getRequiredThreadStackSize());
    } catch (const util::AprException& e) {
        delete retransformer;
        return e.getStatus();
    } catch (const std::bad_alloc&) {
        delete retransformer;
        return APR_ENOMEM;
    }
    return APR_SUCCESS;
}

void JvmtiRetransformer::run() {
    // Declared first so that it is destroyed last: done runs on the early returns too, and
    // otherwise after the thread has detached, so it must not count on a JNI environment. The
    // reference stays valid because the object outlives run().
    struct AtEnd {
        Done& done;
        ~AtEnd() {
            if (done) done();
        }
    } atEnd{done_};
    JavaVM* vm = agent_->getJavaVM();
    if (vm == nullptr) return;
    JavaVMAttachArgs arguments;
    arguments.version = JNI_VERSION_1_2;
    arguments.name = const_cast<char*>(THREAD_NAME);
    arguments.group = agent_->getAgentThreadGroup();
    JNIEnv* env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments) != JNI_OK || env == nullptr) {
        return;
    }
    // The callbacks catch their own; whatever else ends the run is logged, and the thread still detaches.
    util::guardEntry({THREAD_NAME, "src/technology/java/jvmti/JvmtiRetransformer.cpp", __LINE__},
                     [this] { return agent_->getLog(); }, [&] { retransform(env); });
    // Every way out detaches: a thread that ends attached leaves its Java thread behind.
    vm->DetachCurrentThread();
}

void JvmtiRetransformer::retransform(JNIEnv* env) {
    util::Log* log = agent_->getLog();
    jint loaded = 0;
    jclass* classes = nullptr;
    // JVMTI allocates the array, so each way out has to hand it back through Deallocate.
    if (jvmti_->GetLoadedClasses(&loaded, &classes) != JVMTI_ERROR_NONE) {
        if (classes != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(classes));
        return;
    }
    jint chosen = 0;
    for (jint i = 0; i < loaded; ++i) {
        jclass klass = classes[i];
        jboolean modifiable = JNI_FALSE;
        jint status = 0;
        // The tests run left to right and stop at the first failure, so choose_ sees only
        // modifiable classes with a usable status. Status 7 (verified, prepared, initialized)
        // passes; 0 and anything containing the error bit 8 do not. Without choose_, every class
        // that gets this far is taken.
        bool take = jvmti_->IsModifiableClass(klass, &modifiable) == JVMTI_ERROR_NONE && modifiable &&
                    jvmti_->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE && status != 0 &&
                    (status & JVMTI_CLASS_STATUS_ERROR) == 0 && (!choose_ || choose_(env, klass));
        if (take) {
            // Packs the chosen classes at the front of the same array. With four loaded and the
            // first and third taken, slots 0 and 1 hold them and chosen is 2. Since chosen never
            // exceeds i, no unread entry is overwritten.
            classes[chosen] = klass;
            // Replaces any tag the class had. If it fails, chosen stays put and the next candidate
            // reuses the slot.
            const jvmtiError error = jvmti_->SetTag(klass, MARK);
            if (error != JVMTI_ERROR_NONE) {
                util::Log::logAt(log, util::Log::INFO, "Could not tag class, error %d. Class will be skipped.",
                                 static_cast<int>(error));
                take = false;
            } else {
                ++chosen;
            }
        }
        // References to rejected classes are dropped at once; those of chosen ones must last until
        // the final loop.
        if (!take) env->DeleteLocalRef(klass);
    }
    if (choose_ && chosen == 0) {
        jvmti_->Deallocate(reinterpret_cast<unsigned char*>(classes));
        return;
    }
    util::Log::logAt(log, util::Log::INFO, "About to retransform %d classes.", static_cast<int>(chosen));
    const jvmtiError error = jvmti_->RetransformClasses(chosen, classes);
    if (error != JVMTI_ERROR_NONE) {
        util::Log::logAt(log, util::Log::INFO, "Could not retransform classes, error %d", static_cast<int>(error));
    }
    // Retransformed or not, no class keeps the mark: each is registered and tagged again.
    jthread thread = nullptr;
    jvmti_->GetCurrentThread(&thread);
    for (jint i = 0; i < chosen; ++i) {
        // Tag 0 removes the mark, and this comes before the callback so that the class arrives
        // there untagged.
        jvmti_->SetTag(classes[i], 0);
        if (classLoad_ != nullptr) classLoad_(jvmti_, env, thread, classes[i]);
        env->DeleteLocalRef(classes[i]);
    }
    if (thread != nullptr) env->DeleteLocalRef(thread);
    if (error == JVMTI_ERROR_NONE) {
        util::Log::logAt(log, util::Log::INFO, "Successfully transformed %d classes.", static_cast<int>(chosen));
    }
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(classes));
}

}  // namespace technology::java::jvmti
