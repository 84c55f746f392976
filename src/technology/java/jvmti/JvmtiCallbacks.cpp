// The JVMTI event callbacks of class bookkeeping, collections, exceptions, data dumps and
// resource exhaustion. Each catches what it raises; the virtual machine never sees an exception.
#include <cinttypes>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* CALLBACKS_SOURCE = "src/technology/java/jvmti/JvmtiCallbacks.cpp";
constexpr int32_t GC_REASON_COLLECTION = 2;
constexpr int64_t EXHAUSTION_WINDOW_MILLIS = 5000;
// Array and primitive classes have no "Lname;" signature to list, so the class dump passes over
// them when either bit is set.
constexpr jint CLASS_STATUS_SKIPPED = JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE;

// Process-wide counts of resource-exhaustion notifications by their flag bits.
std::atomic<uint32_t> outOfMemoryErrors{0};
// Atomic because several threads can run into exhaustion at once. One notification may carry
// several flag bits and then raises several of these counts.
std::atomic<uint32_t> heapExhaustions{0};
std::atomic<uint32_t> threadExhaustions{0};

// The Exception callback calls Java; exceptions thrown there must not enter it again.
thread_local bool inExceptionCallback = false;

// The line is a parameter so that the log shows the catch clause that called, not this helper.
void logCallbackCaught(util::Log* log, int line, const char* what) {
    util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", CALLBACKS_SOURCE, line, what);
}

// The class name of a class signature "Lname;" (the signature without its first and last
// character); empty for a signature shorter than 2 characters.
std::string nameOfSignature(const char* signature) {
    // Null counts as length 0. "Ljava/lang/String;" has 18 characters, so 16 are taken from index
    // 1, giving "java/lang/String"; a signature of exactly 2 characters gives an empty name.
    const size_t length = signature != nullptr ? std::strlen(signature) : 0;
    return length < 2 ? std::string() : std::string(signature + 1, length - 2);
}

// Yields false while the agent has no configuration, so callbacks that arrive before one exists
// can ask without a check of their own.
bool debugAgent(JvmtiAgent* agent) {
    const JavaConfiguration* configuration = agent->getJavaConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugJavaAgentNative;
}

}  // namespace

// Ties a loaded class to its ClassInfo by setting the registry's number as the JVMTI tag of the
// class. That tag is what makes ObjectFree possible later: the virtual machine posts it for tagged
// objects alone and hands over nothing but the tag. Classes that the registry does not know stay
// untagged, unless excluded classes are tracked.
void JNICALL JvmtiAgent::ClassLoad(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
    util::guardEntry({"JvmtiAgent::ClassLoad", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        util::Log* log = agent->getLog();
        try {
            JvmtiMemory<char> signature(jvmti);
            // The signature is read early for the debug line alone. Its error is kept with it, so
            // the check further down judges the same result whether the read happened here or
            // there.
            jvmtiError signatureError = JVMTI_ERROR_NONE;
            bool signatureRead = false;
            if (debugAgent(agent)) {
                signatureError = jvmti->GetClassSignature(klass, &signature.pointer, nullptr);
                signatureRead = true;
                util::Log::logAt(log, util::Log::DEBUG, "ClassLoad %s", nameOfSignature(signature.pointer).c_str());
            }
            // Placed after the debug line, so class loads are still logged while instrumentation
            // is disabled.
            if (agent->instrumentationDisabled()) return;
            jboolean isInterface = JNI_FALSE;
            // Interfaces are left untagged. If the query itself fails, the class is treated as an
            // ordinary class and goes on.
            if (jvmti->IsInterface(klass, &isInterface) == JVMTI_ERROR_NONE && isInterface) return;
            jlong tag = 0;
            const jvmtiError tagError = jvmti->GetTag(klass, &tag);
            // Without the current tag it cannot be told whether the class is registered already,
            // so the callback gives up through the catch clause below.
            if (tagError != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, tagError, "Could not get Tag of Class");
            // A class that already carries a class tag has been through here; going on would
            // register it a second time.
            if (JvmtiLoadedClasses::isClassTag(tag)) return;

            // Stays 0 for the bootstrap loader, which JVMTI reports as null, and for a loader
            // without a tag. Both are then looked up under the id of tag 0.
            jlong loaderTag = 0;
            jobject loader = nullptr;
            if (!JvmtiUtil::logOnceIfError(log, util::Log::WARNING, jvmti, jvmti->GetClassLoader(klass, &loader),
                                           "Couldn't get ClassLoader of Class. This warning is reported only once.",
                                           agent->reportedMessageIds_, "ClassLoad/GetClassLoader", true) &&
                loader != nullptr) {
                if (JvmtiUtil::logOnceIfError(log, util::Log::WARNING, jvmti, jvmti->GetTag(loader, &loaderTag),
                                              "Couldn't get Tag of Class. This warning is reported only once.",
                                              agent->reportedMessageIds_, "ClassLoad/GetTag", true)) {
                    // After a failed read the class is handled as if its loader had no tag.
                    loaderTag = 0;
                }
            }
            // The loader is a local reference of this callback; the virtual machine frees it after.

            if (!signatureRead) signatureError = jvmti->GetClassSignature(klass, &signature.pointer, nullptr);
            // Without a name there is nothing to look up, so the class stays untagged.
            if (JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, signatureError, "Couldn't get Class Signature.",
                                      true)) {
                return;
            }
            const std::string name = nameOfSignature(signature.pointer);

            JvmtiLoadedClasses* registry = agent->jvmtiLoadedClasses_;
            int64_t newTag = 0;
            {
                // One lock spans lookup, registration, SetTag and the load count. ObjectFree takes
                // the same lock to remove a class, so it cannot see a registration that is half
                // done.
                technology::shared::LoadedClasses::AutoLock hold(registry);
                int64_t previousTag = 0;
                technology::shared::LoadedClasses::ClassLoader* classLoader =
                    registry->getClassLoader(static_cast<int32_t>(JvmtiLoadedClasses::idOf(loaderTag)));
                if (classLoader != nullptr) {
                    technology::shared::ClassInfo* info =
                        classLoader->findClass(util::String(name.c_str(), static_cast<int32_t>(name.size())));
                    if (info != nullptr) {
                        // Must be read before registerClass, which may give the ClassInfo another
                        // tag. The comparison after SetTag needs the old value.
                        previousTag = info->getTag();
                        newTag = registry->registerClass(info);
                    } else if (agent->getJavaConfiguration()->isTrackExcludedClasses()) {
                        // All excluded classes share this one tag. ObjectFree recognizes it by its
                        // id of 0 and reports the unload without a ClassInfo.
                        newTag = registry->getUntrackedClassTag();
                    }
                }
                // Tag 0 means "untagged" to JVMTI, so setting it would have no use, and -1 is the
                // mark that ObjectFree ignores. Neither may be put on a class here.
                if (newTag != 0 && newTag != -1) {
                    const jvmtiError setError = jvmti->SetTag(klass, newTag);
                    if (setError != JVMTI_ERROR_NONE) {
                        // Tags can be set in certain phases of the virtual machine alone, so a
                        // wrong phase is logged at the low level FINER and other errors as a
                        // warning.
                        JvmtiUtil::logOnceIfError(
                            log, setError == JVMTI_ERROR_WRONG_PHASE ? util::Log::FINER : util::Log::WARNING, jvmti,
                            setError,
                            "LoadedClasses::registerClass() ... Could not set tag of class. This "
                            "might impact the memory footprint of the server. This warning is "
                            "reported only once.",
                            agent->reportedMessageIds_, "ClassLoad/SetTag", true);
                    } else if (newTag != previousTag) {
                        // Counts a class once per tag: if the ClassInfo had tag 7 and
                        // registerClass returns 7 again, the tag is set anew but the count stays.
                        // A failed SetTag is not counted either, as no ObjectFree would follow to
                        // balance it.
                        agent->classLoaded();
                    }
                }
            }
            // The collector is told outside the registry's lock (the channel takes it the other way).
            if (newTag != 0 && newTag == registry->getUntrackedClassTag()) {
                if (JavaInstrumentorClient* client = agent->getJavaInstrumentorClient())
                    client->notifyUntrackedClassLoad();
            }
        } catch (const std::bad_alloc&) {
            // This clause has to stand before the one for std::exception, its base class. It logs
            // a fixed text and so builds no further strings when memory is short.
            util::Log::logAt(log, util::Log::SEVERE, "::ClassLoad(): Out of memory.");
        } catch (const std::exception& e) {
            logCallbackCaught(log, __LINE__, e.what());
        }
    });
}

// Counterpart of ClassLoad. The object is already gone and JVMTI forbids JNI calls during this
// event, so everything is worked out from the tag. The registry is changed under its lock, while
// the client is told with the lock released.
void JNICALL JvmtiAgent::ObjectFree(jvmtiEnv*, jlong tag) {
    util::guardEntry({"JvmtiAgent::ObjectFree", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        util::Log* log = agent->getLog();
        try {
            if (debugAgent(agent)) util::Log::logAt(log, util::Log::DEBUG, "ObjectFree");
            // -1 marks objects of the retransformer, not classes of the registry.
            if (agent->instrumentationDisabled() || tag == -1) return;
            JvmtiLoadedClasses* registry = agent->jvmtiLoadedClasses_;
            const bool classTag = JvmtiLoadedClasses::isClassTag(tag);
            // A class tag with id 0 is the shared tag of excluded classes; no ClassInfo belongs to
            // it, but the client still gets to know of the unload.
            const bool untracked = classTag && JvmtiLoadedClasses::idOf(tag) == 0;
            technology::shared::ClassInfo* removed = nullptr;
            {
                technology::shared::LoadedClasses::AutoLock hold(registry);
                // Tracked and excluded classes both count, as both were counted in ClassLoad when
                // their tag was set.
                if (classTag) agent->classUnloaded();
                // From here on this callback owns the ClassInfo, if one comes back, and must
                // delete it.
                removed = registry->removeClass(tag);
            }
            JavaInstrumentorClient* client = agent->getJavaInstrumentorClient();
            if (untracked && client != nullptr) client->notifyUntrackedClassUnload();
            if (removed != nullptr) {
                // The client needs the live object, so this call comes before release and delete.
                // It is made without the registry's lock because the channel takes the two locks
                // in the opposite order, which could deadlock.
                if (client != nullptr) client->unloadClass(removed);
                // The lock is taken again because release() and the deletion are to exclude other
                // users of the registry.
                technology::shared::LoadedClasses::AutoLock hold(registry);
                removed->release();
                delete removed;
            }
        } catch (const std::exception& e) {
            logCallbackCaught(log, __LINE__, e.what());
        }
    });
}

// The virtual machine raises this event while its threads are stopped for the collection, so the
// handler must not call JNI and should be short. It notes the start, which GarbageCollectionFinish
// completes.
void JNICALL JvmtiAgent::GarbageCollectionStart(jvmtiEnv*) {
    util::guardEntry({"JvmtiAgent::GarbageCollectionStart", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            if (debugAgent(agent)) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "GarbageCollectionStart");
            if (!agent->instrumentationDisabled()) agent->gcStartedNow(GC_REASON_COLLECTION);
        } catch (const std::exception& e) {
            logCallbackCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

// Runs under the same ban on JNI calls as the start event, and makes the same check for disabled
// instrumentation, so that the two normally count as a pair.
void JNICALL JvmtiAgent::GarbageCollectionFinish(jvmtiEnv*) {
    util::guardEntry({"JvmtiAgent::GarbageCollectionFinish", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            if (debugAgent(agent)) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "GarbageCollectionFinish");
            if (!agent->instrumentationDisabled()) agent->gcFinished();
        } catch (const std::exception& e) {
            logCallbackCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

// A debugging aid: unless debugExceptionNative is set, it leaves without touching the exception.
// With the flag set it calls into Java for the text and the stack, which may itself throw and
// raise this event again on the same thread.
void JNICALL JvmtiAgent::Exception(jvmtiEnv*, JNIEnv* env, jthread, jmethodID, jlocation, jobject exception, jmethodID,
                                   jlocation) {
    util::guardEntry({"JvmtiAgent::Exception", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        // The flag belongs to the thread, so a nested event ends here at once while other threads
        // go on reporting theirs.
        if (agent == nullptr || inExceptionCallback) return;
        inExceptionCallback = true;
        try {
            const JavaConfiguration* configuration = agent->getJavaConfiguration();
            if (configuration != nullptr && configuration->getDebugFlags()->debugExceptionNative) {
                JniExceptionHelper helper(agent, env);
                jthrowable throwable = static_cast<jthrowable>(exception);
                util::String text;
                helper.getThrowableText(throwable, text);
                std::vector<util::String> elements;
                std::string stack;
                // If the stack cannot be read, the string stays empty and the text is logged
                // alone.
                if (helper.getStackTexts(throwable, elements)) {
                    for (const util::String& element : elements) {
                        // The line break goes between elements, not in front of the first: "a" and
                        // "b" become "a\nb".
                        if (!stack.empty()) stack += "\n";
                        stack += element.c_str();
                    }
                }
                if (stack.empty()) {
                    util::Log::logAt(agent->getLog(), util::Log::INFO, "Exception: %s", text.c_str());
                } else {
                    util::Log::logAt(agent->getLog(), util::Log::INFO, "Exception: %s\n%s", text.c_str(),
                                     stack.c_str());
                }
            }
        } catch (const std::exception& e) {
            logCallbackCaught(agent->getLog(), __LINE__, e.what());
        }
        // Stands after the catch clause so that it is reached on the normal path and after a
        // caught std::exception. A flag left set would silence this thread's later exceptions.
        inExceptionCallback = false;
    });
}

// Two independent flags choose the output: the first lists what the agent's own registry holds,
// the second what the virtual machine reports as loaded. With both set, the two lists can be
// compared.
void JNICALL JvmtiAgent::DataDumpRequest(jvmtiEnv* jvmti) {
    util::guardEntry({"JvmtiAgent::DataDumpRequest", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            const agent::DebugFlags* flags = agent->getJavaConfiguration()->getDebugFlags();
            if (flags->debugDataDumpRequestLoadedClassesInformationNative) agent->dumpLoadedClassesInformation();
            if (flags->debugDataDumpRequestClassInformationNative) agent->dumpClassInformation(jvmti);
        } catch (const std::exception& e) {
            logCallbackCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

void JvmtiAgent::dumpLoadedClassesInformation() {
    JvmtiLoadedClasses* registry = jvmtiLoadedClasses_;
    // Held for the whole walk, so that the class total and the loaders listed after it describe
    // the same state.
    technology::shared::LoadedClasses::AutoLock hold(registry);
    util::Log::logAt(log_, util::Log::DEBUG, "%d ClassInfos", static_cast<int>(registry->getClassCount()));
    int listed = 0;
    registry->forEachClassLoader([&](int32_t id, const technology::shared::LoadedClasses::ClassLoader& loader) {
        ++listed;
        // The number in brackets is the position in this listing, starting at 1; the number after
        // it is the loader's id.
        util::Log::logAt(log_, util::Log::DEBUG, "\t[%5d]: %8d - %d classes", listed, static_cast<int>(id),
                         static_cast<int>(loader.getClassCount()));
    });
    util::Log::logAt(log_, util::Log::DEBUG, "%d ClassLoader", listed);
}

// Asks the virtual machine for its classes and logs one line for each that can be described. A
// class whose details cannot be read is left out without ending the dump.
void JvmtiAgent::dumpClassInformation(jvmtiEnv* jvmti) {
    jvmtiPhase phase = JVMTI_PHASE_DEAD;
    // GetLoadedClasses is allowed in the live phase alone, so any other phase, or a failure to
    // learn it, ends the dump here.
    if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Not in live phase or an error occurred, won't dump loaded classes information.");
        return;
    }
    jint total = 0;
    JvmtiMemory<jclass> classes(jvmti);
    const jvmtiError listed = jvmti->GetLoadedClasses(&total, &classes.pointer);
    if (listed != JVMTI_ERROR_NONE) {
        util::Log::logAt(log_, util::Log::WARNING, "Error occurred while GetLoadedClasses call: %d",
                         static_cast<int>(listed));
        return;
    }
    JNIEnv* env = nullptr;
    // The data dump event brings no JNIEnv, so it is fetched for the current thread. Without one,
    // classes of the bootstrap loader can still be listed, but no local reference can be deleted.
    const bool haveEnv =
        getJavaVM()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK && env != nullptr;
    util::Log::logAt(log_, util::Log::DEBUG, "Loaded classes overview [%d classes found]: ", static_cast<int>(total));
    int counted = 0;
    bool ended = false;
    for (jint i = 0; i < total; ++i) {
        jclass klass = classes.pointer[i];
        // Set once a class has a loader and there is no JNIEnv to examine it with; the classes
        // after it are then passed over.
        if (ended) {
            if (haveEnv) env->DeleteLocalRef(klass);
            continue;
        }
        jint status = 0;
        if (jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || (status & CLASS_STATUS_SKIPPED) != 0) {
            // GetLoadedClasses returns a local reference per class, possibly many thousands.
            // Deleting them during the walk, on skipped classes too, keeps them from piling up
            // until the callback returns.
            if (haveEnv) env->DeleteLocalRef(klass);
            continue;
        }
        // Counted before the signature and loader checks, so a class that fails those does not
        // show up in the closing difference: 500 found and 460 counted gives 40.
        ++counted;
        JvmtiMemory<char> signature(jvmti);
        jobject loader = nullptr;
        jboolean isInterface = JNI_FALSE;
        std::string loaderName;
        jint loaderHash = 0;
        // The order matters: the name is tested after its read has succeeded, and the loader is
        // fetched last, so a class without a usable name creates no loader reference.
        bool skip = jvmti->GetClassSignature(klass, &signature.pointer, nullptr) != JVMTI_ERROR_NONE ||
                    nameOfSignature(signature.pointer).empty() ||
                    jvmti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE;
        // A null loader is the bootstrap loader; such a class needs no JNI and is logged without
        // the "loaded by" part.
        if (!skip && loader != nullptr) {
            if (!haveEnv) {
                ended = true;
                skip = true;
            } else {
                jclass loaderClass = env->GetObjectClass(loader);
                JvmtiMemory<char> loaderSignature(jvmti);
                if (loaderClass == nullptr ||
                    jvmti->GetClassSignature(loaderClass, &loaderSignature.pointer, nullptr) != JVMTI_ERROR_NONE ||
                    jvmti->GetObjectHashCode(loader, &loaderHash) != JVMTI_ERROR_NONE) {
                    skip = true;
                } else {
                    loaderName = nameOfSignature(loaderSignature.pointer);
                }
                // Sits behind both branches, so the reference is given back even when the
                // signature or the hash could not be read.
                if (loaderClass != nullptr) env->DeleteLocalRef(loaderClass);
            }
        }
        if (!skip && jvmti->IsInterface(klass, &isInterface) != JVMTI_ERROR_NONE) skip = true;
        if (!skip) {
            // The error bit wins over the kind, so a broken interface shows as E and not as I.
            char letter = (status & JVMTI_CLASS_STATUS_ERROR) != 0 ? 'E' : isInterface ? 'I' : 'C';
            // Lower case marks a class that is not prepared yet, with no status bit set or just
            // the verified one: 'C' - 'A' + 'a' is 67 - 65 + 97 = 99, 'c'. An E stays upper case,
            // because its error bit rules out both values.
            if (status == 0 || status == JVMTI_CLASS_STATUS_VERIFIED) letter = static_cast<char>(letter - 'A' + 'a');
            const std::string name = nameOfSignature(signature.pointer);
            if (loader != nullptr) {
                util::Log::logAt(log_, util::Log::DEBUG, "%c '%s' loaded by '%s@%d'", letter, name.c_str(),
                                 loaderName.c_str(), static_cast<int>(loaderHash));
            } else {
                util::Log::logAt(log_, util::Log::DEBUG, "%c '%s'", letter, name.c_str());
            }
        }
        if (haveEnv) {
            // Also reached by skipped classes, where the loader may have been fetched before a
            // later check failed.
            if (loader != nullptr) env->DeleteLocalRef(loader);
            env->DeleteLocalRef(klass);
        }
    }
    util::Log::logAt(log_, util::Log::DEBUG, "%d array / primitive classes loaded", static_cast<int>(total - counted));
}

// Counts the notification, then decides at most once per window whether a memory dump is made. The
// collector's answer settles that; with no client or a failed connection the default answer means
// no dump.
void JNICALL JvmtiAgent::ResourceExhausted(jvmtiEnv*, JNIEnv*, jint flags, const void*, const char* description) {
    util::guardEntry({"JvmtiAgent::ResourceExhausted", CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        util::Log* log = agent->getLog();
        try {
            if (debugAgent(agent)) util::Log::logAt(log, util::Log::DEBUG, "ResourceExhausted");
            util::TimeProvider* time = agent->getTimeProvider();
            const int64_t now = time != nullptr ? time->getTimeNanos() : 0;
            // The flags are separate bits, each tested on its own. Counting comes before the
            // window check, so ignored notifications are in the totals as well.
            if ((flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) != 0) ++outOfMemoryErrors;
            if ((flags & JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP) != 0) ++heapExhaustions;
            if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) ++threadExhaustions;
            if (auto* statistics = agent->getRuntimeSuspensionStatistics()) {
                // Hands over the running totals of the process, not the change since the last
                // call.
                statistics->record(static_cast<int32_t>(outOfMemoryErrors.load()),
                                   static_cast<int32_t>(heapExhaustions.load()),
                                   static_cast<int32_t>(threadExhaustions.load()));
            }
            const int64_t difference = now - agent->lastExhaustionHandled_.load();
            // The division drops the fraction: 4,999,999,999 ns becomes 4999 ms and is ignored,
            // while 5,000,000,000 ns becomes 5000 and is handled.
            if (difference / 1000 / 1000 < EXHAUSTION_WINDOW_MILLIS) {
                util::Log::logAt(log, util::Log::FINER, "Ignoring ResourceExhausted, timeDiff=%" PRId64 "ns",
                                 difference);
                return;
            }
            // Ignored notifications do not move this time, so a steady stream of them is still
            // handled again once the window has passed.
            agent->lastExhaustionHandled_.store(now);
            const int64_t lastHeap = agent->lastHeapExhaustion_.load();
            // Whole seconds, rounded down: 12.9 seconds are sent as 12. -1 tells the collector
            // that there was no earlier memory exhaustion.
            const int32_t secondsSinceHeap = lastHeap > 0 ? static_cast<int32_t>((now - lastHeap) / 1000000000) : -1;
            // The first byte decides on the dump and is 0 here, so without a reply nothing is
            // dumped. The other three are options for the dump.
            uint8_t answer[4] = {0, 1, 1, 1};
            if (JavaInstrumentorClient* client = agent->getJavaInstrumentorClient()) {
                try {
                    // A buffer of its own, copied after the call has returned. If the connection
                    // breaks halfway, the default answer stays whole.
                    uint8_t reply[4] = {0, 0, 0, 0};
                    client->reportResourceExhausted(flags, description,
                                                    static_cast<int32_t>(agent->exhaustionCount_.load()),
                                                    secondsSinceHeap, reply);
                    std::memcpy(answer, reply, sizeof answer);
                } catch (const util::ConnectionError& error) {
                    util::Log::logAt(log, util::Log::FINE,
                                     "JvmtiAgent::ResourceExhausted() --- EXCEPTION: rv:%d, info:<%s>",
                                     static_cast<int>(error.getCode()), error.what());
                }
            }
            // Done after the report, so the collector was sent the count and the age of earlier
            // exhaustions, without this one. Exhaustion of threads alone changes neither value.
            if ((flags & (JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP)) != 0) {
                ++agent->exhaustionCount_;
                agent->lastHeapExhaustion_.store(now);
            }
            // A null pointer must not reach the %s of the log calls.
            const char* text = description != nullptr ? description : "";
            // On a Zing virtual machine no dump is made, even if the collector asked for one.
            if (answer[0] == 0 || agent->isZingVm()) {
                util::Log::logAt(log, util::Log::INFO,
                                 "Got ResourceExhausted Notification: %s, not creating Memory Dump", text);
            } else {
                util::Log::logAt(log, util::Log::INFO, "Creating Memory Dump upon ResourceExhausted Notification: %s",
                                 text);
                agent->createExtendedMemoryDump(answer[1] != 0, answer[2], answer[3]);
            }
        } catch (const std::exception& e) {
            logCallbackCaught(log, __LINE__, e.what());
        }
    });
}

// Walks the classes loaded so far and records the method ids of those whose signature
// isAgentClassSignature accepts. Classes loaded later are not covered by this call.
void JvmtiAgent::registerAgentClassMethods() {
    jint count = 0;
    JvmtiMemory<jclass> classes(jvmti_);
    // Without the list nothing is recorded, and the caller is not told.
    if (jvmti_->GetLoadedClasses(&count, &classes.pointer) != JVMTI_ERROR_NONE) return;
    JNIEnv* env = nullptr;
    // Collecting the ids needs JVMTI alone. A missing JNIEnv just means that the local references
    // are not deleted in the loop.
    if (getJavaVM()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) env = nullptr;
    for (jint i = 0; i < count; ++i) {
        jclass klass = classes.pointer[i];
        JvmtiMemory<char> signature(jvmti_);
        if (jvmti_->GetClassSignature(klass, &signature.pointer, nullptr) == JVMTI_ERROR_NONE &&
            isAgentClassSignature(signature.pointer)) {
            jint methodCount = 0;
            JvmtiMemory<jmethodID> methods(jvmti_);
            // JVMTI refuses this for a class that is not prepared yet; such a class is passed over
            // and the walk goes on.
            if (jvmti_->GetClassMethods(klass, &methodCount, &methods.pointer) == JVMTI_ERROR_NONE) {
                for (jint m = 0; m < methodCount; ++m) addAgentMethodId(methods.pointer[m]);
            }
        }
        // Outside the signature test, so that the references of the classes that did not match are
        // freed too.
        if (env != nullptr) env->DeleteLocalRef(klass);
    }
}

}  // namespace technology::java::jvmti
