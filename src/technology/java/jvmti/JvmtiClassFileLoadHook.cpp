// The class-file load hook: every class the virtual machine loads, redefines or retransforms (and
// every class file fakeLoadClass hands in) passes here before it is defined. Classes that are not
// transformed (instrumentation disabled, already redefined, parse errors, exclusions, no channel,
// a channel that does not answer) return before any lock is taken. The exchange with the
// collector is serialised and bounded by the channel itself (one class at a time, each waiting
// at most the channel's answer bound), so a class that waits for its answer holds up no other
// class beyond that bound; the registration runs under "AgentDataLock", so that the registry
// sees one registration at a time. A class that went untransformed because the channel did not
// answer within its bound is recorded and retransformed once the channel answers again.
#include "technology/java/jvmti/JvmtiAgent.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiRetransformer.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/EntryGuard.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti {

namespace {

// Decides for a class file on its way into the virtual machine whether it loads unchanged or with
// bytes from the collector. Control runs from the static JVMTI callback into the member hook,
// which passes the early exits, parses the class, preloads its supertypes, calls transformClass,
// registers the result and checks the returned bytes before it defines helper classes. Classes the
// channel left unanswered go into a map under its own mutex, with a weak reference to their
// loader; a later retransformation run takes them out again. Outcomes for critical classes feed
// back into the instrumentation state, which the hook reads first.
constexpr const char* LOAD_HOOK_SOURCE = "src/technology/java/jvmti/JvmtiClassFileLoadHook.cpp";
// Compared with strncmp in preload(), so it is kept in slash form. It has no trailing slash, hence
// a package whose name merely begins with these characters matches too.
constexpr const char* AGENT_PACKAGE_PREFIX = "com/quorvanel/diagnostics/agent";
// Instrumentation-disabled reasons of the hook.
constexpr int32_t REASON_NOT_INSTRUMENTED = 1;
// Used for whichever class was in work when memory ran out, critical or not.
constexpr int32_t REASON_OUT_OF_MEMORY = 7;
// Used only when the failing class is a critical one; for other classes the exception is just
// logged.
constexpr int32_t REASON_EXCEPTION = 9;
// Class-loader chains longer than this are cut in the debug line (a loader may be its own parent).
constexpr int MAX_LOADER_CHAIN = 32;

void logHookCaught(util::Log* log, int line, const char* what) {
    util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", LOAD_HOOK_SOURCE, line, what);
}

// The result points into the string passed in, so it must not outlive that string.
const char* orUnknown(const util::String& name) { return name.isEmpty() ? "<unknown>" : name.c_str(); }

// A failed query yields 0, which is none of the JVMTI phases (live is 4, start is 6). Callers that
// compare with a phase therefore take their "not in that phase" branch.
jvmtiPhase phaseOf(jvmtiEnv* jvmti) {
    jvmtiPhase phase = static_cast<jvmtiPhase>(0);
    if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE) return static_cast<jvmtiPhase>(0);
    return phase;
}

// The new class data back to the virtual machine's allocator; the class loads unchanged.
void dropNewClassData(jvmtiEnv* jvmti, jint* newClassDataLength, unsigned char** newClassData) {
    // The buffer must go back through the JVMTI allocator it came from. The pointer is nulled
    // afterwards, so a second call frees nothing.
    if (*newClassData != nullptr) jvmti->Deallocate(*newClassData);
    *newClassData = nullptr;
    *newClassDataLength = 0;
}

}  // namespace

// Supertypes that preload() does not hand to Class.forName. The names use slashes because the
// lookup happens before preload() turns slashes into dots; a dotted entry would not match.
std::set<std::string> JvmtiAgent::makePreloadSkipClasses() {
    return {"java/lang/Object",
            "java/lang/Enum",
            "java/lang/reflect/Proxy",
            "java/lang/Thread",
            "java/io/InputStream",
            "java/io/OutputStream",
            "java/nio/charset/Charset",
            "java/lang/Exception",
            "java/lang/ThreadLocal",
            "java/io/Serializable",
            "java/rmi/Remote",
            "java/lang/Cloneable",
            "java/lang/Comparable",
            "java/lang/Runnable",
            "java/security/PrivilegedAction",
            "java/util/Comparator",
            "java/util/Map",
            "java/util/Iterator",
            "java/util/Enumeration",
            "java/lang/annotation/Annotation",
            ""};
}

// Needs the exact internal name with slashes. A null name, which the virtual machine may pass for
// a class defined without one, counts as not critical.
bool JvmtiAgent::isCriticalClass(const char* name) {
    return name != nullptr && (std::strcmp(name, CRITICAL_CLASS_LOADER) == 0 || std::strcmp(name, CRITICAL_CLASS_LOOKUP) == 0);
}

// Static callback that finds the agent instance and forwards to the member function inside
// guardEntry. It does not test env, which JVMTI leaves null in the primordial phase; the functions
// further down that use env have to allow for that.
void JNICALL JvmtiAgent::ClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                           const char* name, jobject, jint classDataLength,
                                           const unsigned char* classData, jint* newClassDataLength,
                                           unsigned char** newClassData) {
    JvmtiAgent* agent = getInstance();
    if (agent == nullptr || jvmti == nullptr || newClassDataLength == nullptr || newClassData == nullptr) return;
    util::guardEntry(
        {nullptr, LOAD_HOOK_SOURCE, __LINE__}, [agent] { return agent->getLog(); },
        [&] {
            agent->classFileLoadHook(jvmti, env, classBeingRedefined, loader, name, classDataLength, classData,
                                     newClassDataLength, newClassData);
        });
}

// The shown exits before transformClass write neither output parameter, so taking one of them
// leaves the class as it was. From transformClass on, newClassData may hold a JVMTI buffer that is
// either passed to the virtual machine or given back with dropNewClassData.
void JvmtiAgent::classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                   const char* name, jint classDataLength, const unsigned char* classData,
                                   jint* newClassDataLength, unsigned char** newClassData) {
    const int64_t start = timeProvider_ != nullptr ? timeProvider_->getTicks() : 0;
    const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
    const bool debugExclude = flags != nullptr && flags->debugExcludeNative;
    if (flags != nullptr && flags->debugJavaAgentNative) {
        util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: %s", name != nullptr ? name : "(null)");
    }
    // Only state 0 lets the hook go on. The test comes before the tag lookup and the parser, so a
    // disabled agent adds little to class loading.
    if (getInstrumentationState() != 0) return;
    // Set only for a redefinition or retransformation; on a first load classBeingRedefined is null
    // and the tag is not consulted.
    if (classBeingRedefined != nullptr && isRedefinedClass(classBeingRedefined)) {
        util::Log::logAt(log_, util::Log::FINEST,
                         "Skipped class %s in ClassFileLoadHook, because class was already redefined with Hot Sensor "
                         "Placement.",
                         name != nullptr ? name : "(null)");
        return;
    }
    if (flags != nullptr && flags->debugClassLoadClassInformationNative && name != nullptr) {
        // Describing the loader calls Java's getParent, which needs a virtual machine that can
        // already run JNI calls. In earlier phases the line shows the phase number instead.
        const jvmtiPhase phase = phaseOf(jvmti);
        if (phase == JVMTI_PHASE_LIVE || phase == JVMTI_PHASE_START) {
            util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: %s: '%s'",
                             describeClassLoader(env, loader).c_str(), name);
        } else {
            util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: [phase %d]: '%s'", static_cast<int>(phase),
                             name);
        }
    }
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    const bool unresponsive = client != nullptr && client->isUnresponsive();
    // A channel that is merely not answering does not take this exit. Such a class must still be
    // parsed, because exclusion and recordUnanswered need its name.
    if (!unresponsive && !isInstrumentorConnected()) {
        skipNotConnected(name);
        return;
    }

    ByteCodeParser parser(log_);
    // The exchange lets exactly one thread see false, so the patterns are logged once even when
    // classes load in parallel.
    if (debugExclude && !excludePatternsLogged_.exchange(true)) parser.logExcludePatterns(this);
    const bool parsed = parser.parse(classData, classDataLength, this);
    const util::String& className = parser.getClassName();
    // A failed parse counts as excluded without calling isExcluded, whose arguments come from the
    // parser. A parse error is handled first below, so it is reported as an error and not as an
    // exclusion.
    const bool excluded = !parsed || isExcluded(className, parser.getSuperClassName(), parser.getInterfaceCount(),
                                                parser.getInterfaceNames());
    if (parser.hasError()) {
        util::Log::logAt(log_, util::Log::WARNING, "Error during parsing of java bytecode: %s (class %s)",
                         parser.getErrorMessage().c_str(), orUnknown(className));
        return;
    }
    if (excluded) {
        if (debugExclude) util::Log::logAt(log_, util::Log::DEBUG, "Skipping class %s", className.c_str());
        // Matching an exclusion alone does not stop the transformation. With isExcludeClasses()
        // off, the class is at most mentioned in the debug log and goes on.
        if (getJavaConfiguration()->isExcludeClasses()) {
            util::Log::logAt(log_, debugExclude ? util::Log::DEBUG : util::Log::FINE, "%s excluded from transformation",
                             className.c_str());
            return;
        }
    }
    // The channel is waited for by no class until it has answered again. A critical class that
    // passes untransformed disables instrumentation, as when its transformation fails.
    if (unresponsive) {
        if (isCriticalClass(className.c_str())) {
            setInstrumentationEnabled(REASON_NOT_INSTRUMENTED);
            util::Log::logAt(log_, util::Log::SEVERE, "Could not instrument %s. Disabling instrumentation.",
                             className.c_str());
            return;
        }
        util::Log::logAt(log_, util::Log::FINE, "%s loaded untransformed (instrumentor channel not answering)",
                         className.c_str());
        recordUnanswered(env, loader, className);
        return;
    }
    // Done while the hook holds no lock, since Class.forName may load the supertype and so enter
    // this hook again on the same thread. Missing debug flags mean that preloading is on.
    if (flags == nullptr || !flags->debugDisablePreloadNative) preloadDependencies(env, parser, loader);

    const bool critical = isCriticalClass(className.c_str());
    std::unique_ptr<util::ArrayList<util::String>> additionalClasses;
    std::unique_ptr<uint8_t[]> extraClass;
    int32_t extraLength = 0;
    bool infoHoldsBytes = false;
    bool notInstrumented = false;
    bool unanswered = false;
    // Declared outside the try so that a rejected ClassInfo is destroyed when the hook returns,
    // after both locks of the registration have been released.
    std::unique_ptr<technology::shared::ClassInfo> duplicate;
    // Any other failure ends the hook; it disables instrumentation for a critical class.
    auto failed = [&](const std::exception& e) {
        if (critical) {
            setInstrumentationEnabled(REASON_EXCEPTION);
            util::Log::logAt(log_, util::Log::SEVERE, "Could not instrument %s. Disabling instrumentation.",
                             className.c_str());
        }
        // __LINE__ is expanded here, so both catch blocks that call this lambda log the same line;
        // only the message tells them apart.
        logHookCaught(log_, __LINE__, e.what());
    };
    try {
        int32_t loaderId = 0;
        technology::shared::LoadedClasses* registry = getLoadedClasses();
        {
            // The lock covers just the id lookup and ends with this block. Held across
            // transformClass, it would make other users of the registry wait for the collector's
            // answer.
            util::AutoLock<technology::shared::LoadedClasses> registryLock(registry);
            loaderId = jvmtiLoadedClasses_->classLoaderToId(loader);
        }
        // Without "AgentDataLock": the channel bounds each class's wait on its own.
        std::unique_ptr<technology::shared::ClassInfo> info(
            transformClass(loaderId, newClassDataLength, newClassData, nullptr, jvmti, ALLOCATE_WITH_JVMTI, parser,
                           &additionalClasses, &extraLength, &extraClass, &unanswered));
        if (info != nullptr) {
            // Read now, because info is empty after the registration on either branch, while the
            // log level of a later message still depends on it.
            infoHoldsBytes = info->getBytecode() != nullptr;
            // The data lock is taken before the registry lock, and both are released in reverse
            // order when this block ends. Code that needs both must keep this order to avoid a
            // deadlock.
            util::AutoLock<util::Mutex> dataLock(getAgentDataLock());
            util::AutoLock<technology::shared::LoadedClasses> registryLock(registry);
            // The qualified name calls the base class version directly, even if the registry's own
            // type overrides it. A result of -1 means that the registry did not take the object.
            if (registry->technology::shared::LoadedClasses::registerClass(info.get()) == -1) {
                // The arrow calls ClassInfo's own release(), and the object stays owned by the
                // hook. The dot in the other branch calls unique_ptr's release(), which gives up
                // ownership without deleting, so the registered object lives on.
                info->release();
                duplicate = std::move(info);
            } else {
                info.release();
            }
        } else if (critical) {
            notInstrumented = true;
        }
        // Placed after the locked block, so the map's mutex is not taken while the registry locks
        // are held.
        if (unanswered) recordUnanswered(env, loader, className);
        if (notInstrumented) {
            setInstrumentationEnabled(REASON_NOT_INSTRUMENTED);
            util::Log::logAt(log_, util::Log::SEVERE, "Could not instrument %s. Disabling instrumentation.",
                             className.c_str());
        }

        // Bytes the virtual machine would refuse fail the application's class loading: such an
        // answer leaves the class unchanged.
        if (*newClassData != nullptr) {
            ByteCodeParser check(log_);
            // Valid bytes are not enough, the name must match as well: an answer for a/B that
            // defines a/C is dropped, and the warning then shows a/C in place of a parser message.
            if (!check.parse(*newClassData, *newClassDataLength, this) || !(check.getClassName() == className)) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Transformed class %s is not a valid class file (%s); the class loads unchanged",
                                 className.c_str(),
                                 check.hasError() ? check.getErrorMessage().c_str() : check.getClassName().c_str());
                dropNewClassData(jvmti, newClassDataLength, newClassData);
            }
        }

        if (extraClass != nullptr && extraLength > 0) {
            // Helper classes are defined only in the live phase. In other phases the transformed
            // bytes are dropped together with the helper, and the class loads as it was.
            if (phaseOf(jvmti) == JVMTI_PHASE_LIVE) {
                // The collector's bytes name the class to define; one that cannot be read is not
                // defined.
                ByteCodeParser extra(log_);
                const char* error = nullptr;
                try {
                    extra.parseClassFile(extraClass.get(), extraLength);
                    if (extra.hasError()) {
                        error = extra.getErrorMessage().c_str();
                    } else if (extra.getClassName().isEmpty()) {
                        error = "Missing class name after parsing";
                    }
                } catch (const util::OutOfRangeException&) {
                    // Caught here so that a truncated helper class costs only that helper. In the
                    // outer handler it would skip the additional classes and, for a critical
                    // class, disable instrumentation.
                    error = "Was trying to seek out of scope. Corrupt image?";
                }
                if (error != nullptr) {
                    util::Log::logAt(log_, util::Log::WARNING, "Error during parsing of java bytecode: %s (class %s)",
                                     error, orUnknown(extra.getClassName()));
                } else {
                    defineAgentClass(env, loader, extra.getClassName(), extraClass.get(), extraLength);
                }
            } else if (*newClassData != nullptr) {
                util::Log::logAt(log_, infoHoldsBytes ? util::Log::WARNING : util::Log::INFO,
                                 "Cannot transform %s since we are not in the live phase.", className.c_str());
                dropNewClassData(jvmti, newClassDataLength, newClassData);
            }
            extraClass.reset();
        }
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one, which would disable instrumentation for a critical class only.
        setInstrumentationEnabled(REASON_OUT_OF_MEMORY);
        util::Log::logAt(log_, util::Log::SEVERE, "::ClassFileLoadHook(): Out of memory. Disabling instrumentation.");
        return;
    } catch (const std::exception& e) {
        failed(e);
        return;
    }

    // Runs after the main block with no lock held. A failure on one name skips the names after it;
    // running out of memory here goes through failed() like other exceptions.
    try {
        if (additionalClasses != nullptr) {
            for (uint64_t i = 0; i < additionalClasses->size(); ++i) {
                const util::String& additional = additionalClasses->get(i);
                util::Log::logAt(log_, util::Log::FINE, "Additional agent class %s", additional.c_str());
                defineCachedAgentClass(env, loader, additional.c_str());
            }
            additionalClasses.reset();
        }
    } catch (const std::exception& e) {
        failed(e);
        return;
    }
    // Only runs that get this far are counted, not the early returns. The span starts before
    // preloading, so it includes the time of hook runs that preloading sets off.
    if (timeProvider_ != nullptr) addClassHookTime(timeProvider_->getTicks() - start);
}

// Works with the name the virtual machine passed, which may be null, because the class has not
// been parsed yet. During shutdown the warning is suppressed and its mark is left untouched, as
// the && stops at isShutDown().
void JvmtiAgent::skipNotConnected(const char* name) {
    if (isCriticalClass(name)) {
        setInstrumentationEnabled(REASON_NOT_INSTRUMENTED);
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not instrument %s because instrumentor channel is not connected. Disabling "
                         "instrumentation.",
                         name);
    } else if (!isShutDown() && markNotConnectedWarningGiven()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Could not instrument class because instrumentor channel is not connected. Instrumentation "
                         "might not be complete.");
    }
    util::Log::logAt(log_, util::Log::FINE, "%s skipped from instrumentation (not connected)",
                     name != nullptr ? name : "(null)");
}

// Caches the answer in one atomic: negative is unknown, 0 is no, 1 is yes. Two threads may both
// query at first, but only the one whose exchange still returns the negative value logs the
// message.
bool JvmtiAgent::canRetransform() {
    int known = retransformCapability_.load();
    if (known < 0) {
        jvmtiCapabilities possessed;
        std::memset(&possessed, 0, sizeof possessed);
        known = jvmti_ != nullptr && jvmti_->GetCapabilities(&possessed) == JVMTI_ERROR_NONE &&
                        possessed.can_retransform_classes != 0
                    ? 1
                    : 0;
        if (retransformCapability_.exchange(known) < 0 && known == 0) {
            util::Log::logAt(log_, util::Log::INFO,
                             "Classes that load untransformed while the instrumentor channel does not answer cannot "
                             "be retransformed (capability can_retransform_classes not available).");
        }
    }
    return known == 1;
}

// Remembers the class by name and loader for takeUnanswered. The loader is held weakly, so waiting
// for the channel does not keep it from being collected; a null entry stands for the bootstrap
// loader. Nothing is recorded if the classes could not be retransformed anyway.
void JvmtiAgent::recordUnanswered(JNIEnv* env, jobject loader, const util::String& className) {
    if (className.isEmpty() || !canRetransform()) return;
    jweak weak = nullptr;
    if (loader != nullptr) {
        if (env == nullptr) return;
        weak = env->NewWeakGlobalRef(loader);
        if (weak == nullptr) {
            // A null result comes with a pending OutOfMemoryError, which must not leak into the
            // class loading that called the hook.
            JniUtil::clearPendingException(env);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(unansweredMutex_);
        if (unansweredCount_ < MAX_UNANSWERED) {
            // The map now owns the weak reference, and takeUnanswered deletes it. The count is of
            // entries, not names: one name under two loaders counts as 2 towards the limit.
            unanswered_[className.c_str()].push_back(weak);
            ++unansweredCount_;
            return;
        }
    }
    // Reached only when the limit was hit, so the reference was not stored and has to be deleted
    // here.
    if (weak != nullptr) env->DeleteWeakGlobalRef(weak);
    if (!unansweredOverflowLogged_.exchange(true)) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "More than %d classes loaded untransformed while the instrumentor channel did not answer; "
                         "later ones will not be retransformed",
                         static_cast<int>(MAX_UNANSWERED));
    }
}

// Tells whether this loaded class was recorded, and removes one matching entry if so. A second
// call for the same class returns false unless it had been recorded more than once.
bool JvmtiAgent::takeUnanswered(JNIEnv* env, jclass klass) {
    char* signature = nullptr;
    if (jvmti_->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr) return false;
    std::string name(signature);
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(signature));
    // Rejects primitives such as "I" and arrays such as "[I". For "La/B;" with its 5 characters,
    // substr(1, 3) gives "a/B", the form recordUnanswered uses as key.
    if (name.size() < 2 || name.front() != 'L') return false;
    name = name.substr(1, name.size() - 2);
    jobject loader = nullptr;
    {
        std::lock_guard<std::mutex> guard(unansweredMutex_);
        // A cheap first look by name, which spares most unrecorded classes the loader query and
        // its local reference.
        if (unanswered_.find(name) == unanswered_.end()) return false;
    }
    if (jvmti_->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE) return false;
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(unansweredMutex_);
        // Looked up again because the mutex was free during the loader query, when another thread
        // may have changed the map.
        auto found = unanswered_.find(name);
        if (found != unanswered_.end()) {
            std::vector<jweak>& loaders = found->second;
            for (size_t i = 0; i < loaders.size(); ++i) {
                // A null weak reference is the bootstrap loader; a collected loader matches nothing.
                const bool same = loaders[i] == nullptr ? loader == nullptr
                                                        : loader != nullptr && env->IsSameObject(loader, loaders[i]);
                if (!same) continue;
                if (loaders[i] != nullptr) env->DeleteWeakGlobalRef(loaders[i]);
                loaders.erase(loaders.begin() + static_cast<std::ptrdiff_t>(i));
                --unansweredCount_;
                // This erase destroys the vector that loaders refers to, so the loop has to end
                // before touching it again; the break below does that.
                if (loaders.empty()) unanswered_.erase(found);
                taken = true;
                break;
            }
        }
    }
    if (loader != nullptr) env->DeleteLocalRef(loader);
    return taken;
}

// Starts at most one run at a time. A call that finds a run active only sets retransformAgain_,
// and the end of that run starts the next one, which picks up classes recorded meanwhile.
void JvmtiAgent::retransformUnanswered() {
    {
        std::lock_guard<std::mutex> guard(unansweredMutex_);
        if (unansweredCount_ == 0) return;
    }
    if (retransformRunning_.exchange(true)) {
        retransformAgain_.store(true);
        return;
    }
    util::Log::logAt(log_, util::Log::INFO, "Retransforming the classes that loaded untransformed");
    const apr_status_t status = JvmtiRetransformer::start(
        this, jvmti_, &JvmtiAgent::ClassLoad, [this](JNIEnv* env, jclass klass) { return takeUnanswered(env, klass); },
        [this] {
            // Cleared before the nested call, which would otherwise find the flag set and merely
            // ask for yet another run.
            retransformRunning_.store(false);
            if (retransformAgain_.exchange(false)) retransformUnanswered();
        });
    if (status != APR_SUCCESS) {
        // Without this reset, later calls would take the failed run for an active one and start
        // nothing.
        retransformRunning_.store(false);
        char text[256];
        apr_strerror(status, text, sizeof text);
        util::Log::logAt(log_, util::Log::WARNING, "Could not start the retransformation of untransformed classes: %s",
                         text);
    }
}

// Loads the superclass first and then the interfaces, in the live phase only. The first failure
// ends the loop, but the exception stays here, so the class itself still goes on to its
// transformation.
void JvmtiAgent::preloadDependencies(JNIEnv* env, const ByteCodeParser& parsed, jobject loader) {
    if (env == nullptr || jvmti_ == nullptr || phaseOf(jvmti_) != JVMTI_PHASE_LIVE) return;
    const util::String& className = parsed.getClassName();
    const util::String& superclass = parsed.getSuperClassName();
    try {
        preload(env, superclass, className, loader, "preload super %s of %s");
        for (int32_t i = 0; i < parsed.getInterfaceCount(); ++i) {
            preload(env, parsed.getInterfaceName(i), className, loader, "preload iface %s of %s");
        }
    } catch (const std::exception& e) {
        // A Java exception left pending would break the JNI calls that follow and surface in the
        // application's class loading.
        JniUtil::clearPendingException(env);
        const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
        const bool debugPreload = flags != nullptr && flags->debugPreloadNative;
        util::Log::logAt(log_, debugPreload ? util::Log::DEBUG : util::Log::FINE,
                         "Exception while preloading dependencies of class %s: %s", superclass.c_str(), e.what());
    }
}

// Loads one supertype through Class.forName with the loader of the class in work. debugFormat must
// hold two %s, for the dependency and then the class.
void JvmtiAgent::preload(JNIEnv* env, const util::String& dependency, const util::String& className, jobject loader,
                         const char* debugFormat) {
    if (isPreloadSkipClass(dependency) || std::strncmp(dependency.c_str(), AGENT_PACKAGE_PREFIX,
                                                       std::strlen(AGENT_PACKAGE_PREFIX)) == 0) {
        return;
    }
    const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
    if (flags != nullptr && flags->debugPreloadNative) {
        util::Log::logAt(log_, util::Log::DEBUG, debugFormat, dependency.c_str(), className.c_str());
    }
    util::String dotted(dependency);
    // Class.forName expects dots: java/util/AbstractList becomes java.util.AbstractList.
    dotted.replace('/', '.');
    AutoJniString javaName(this, env, dotted.c_str());
    jobject loaded = reinterpret_cast<jobject>(JniUtil::callStaticMethod(
        this, env, "java/lang/Class", "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;", 'l',
        javaName.getJavaString(), static_cast<jint>(JNI_FALSE), loader));
    // The reference is dropped at once, since nested loads could pile them up. DeleteLocalRef is
    // among the JNI calls allowed while an exception is pending, so it may precede the check.
    if (loaded != nullptr) env->DeleteLocalRef(loaded);
    JniUtil::checkJniException(this, env);
}

// Serves a debug line only, so a failure turns into "<unknown>" instead of ending the hook.
util::String JvmtiAgent::describeClassLoader(JNIEnv* env, jobject loader) {
    try {
        return describeClassLoader(env, loader, 0);
    } catch (const std::exception&) {
        JniUtil::clearPendingException(env);
        return util::String("<unknown>");
    }
}

// Builds the text from the loader up through its parents, for example "a/Child@12 > a/Parent@7 >
// null". Depth starts at 0 and stops at MAX_LOADER_CHAIN, so at most 32 loaders are named before
// "...".
util::String JvmtiAgent::describeClassLoader(JNIEnv* env, jobject loader, int depth) {
    if (loader == nullptr) return util::String("null");
    if (depth >= MAX_LOADER_CHAIN) return util::String("...");
    AutoJniLocalRef<jclass> loaderClass(env, env->GetObjectClass(loader));
    char* signature = nullptr;
    const jvmtiError error = jvmti_->GetClassSignature(loaderClass.get(), &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get the class loader's signature");
    std::string name(signature != nullptr ? signature : "");
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(signature));
    if (!name.empty() && name.front() == 'L') name.erase(0, 1);
    if (!name.empty() && name.back() == ';') name.pop_back();
    // Stays 0 if the hash cannot be read; the line is still written.
    jint hash = 0;
    jvmti_->GetObjectHashCode(loader, &hash);
    AutoJniLocalRef<jobject> parent(
        env, reinterpret_cast<jobject>(JniUtil::callMethod(this, env, loader, "getParent", "()Ljava/lang/ClassLoader;", 'l')));
    const util::String parentText = describeClassLoader(env, parent.get(), depth + 1);
    util::String text;
    text.format("%s@%d > %s", name.c_str(), static_cast<int>(hash), parentText.c_str());
    return text;
}

// Tag 0 is JVMTI's value for an untagged object and gives true here, so an untagged class is
// skipped by the hook just like one whose tag is in the set. A failed query throws.
bool JvmtiAgent::isRedefinedClass(jclass klass) {
    jlong tag = 0;
    const jvmtiError error = jvmti_->GetTag(klass, &tag);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting tag");
    if (tag == 0) return true;
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    return redefinedClassTags_.count(tag) != 0;
}

// From here until removeRedefinedClassTag, the hook leaves the class with this tag alone. Hook
// threads read the set concurrently, hence the mutex.
void JvmtiAgent::addRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.insert(tag);
}

void JvmtiAgent::removeRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.erase(tag);
}

}  // namespace technology::java::jvmti
