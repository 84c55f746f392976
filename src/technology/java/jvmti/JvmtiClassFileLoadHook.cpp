// The class-file load hook: every class the virtual machine loads, redefines or retransforms (and
// every class file fakeLoadClass hands in) passes here before it is defined. Classes that are not
// transformed (instrumentation disabled, already redefined, parse errors, exclusions, no channel)
// return before "AgentDataLock" is taken; a transformation runs under it, so that one class at a
// time goes to the collector and the registry sees one registration at a time.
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
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* SOURCE = "src/technology/java/jvmti/JvmtiClassFileLoadHook.cpp";
constexpr const char* AGENT_PACKAGE_PREFIX = "com/quorvanel/diagnostics/agent";
// Instrumentation-disabled reasons of the hook.
constexpr int32_t REASON_NOT_INSTRUMENTED = 1;
constexpr int32_t REASON_OUT_OF_MEMORY = 7;
constexpr int32_t REASON_EXCEPTION = 9;
// Class-loader chains longer than this are cut in the debug line (a loader may be its own parent).
constexpr int MAX_LOADER_CHAIN = 32;

void logCaught(util::Log* log, int line, const char* what) {
    util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, line, what);
}

const char* orUnknown(const util::String& name) { return name.isEmpty() ? "<unknown>" : name.c_str(); }

jvmtiPhase phaseOf(jvmtiEnv* jvmti) {
    jvmtiPhase phase = static_cast<jvmtiPhase>(0);
    if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE) return static_cast<jvmtiPhase>(0);
    return phase;
}

// The new class data back to the virtual machine's allocator; the class loads unchanged.
void dropNewClassData(jvmtiEnv* jvmti, jint* newClassDataLength, unsigned char** newClassData) {
    if (*newClassData != nullptr) jvmti->Deallocate(*newClassData);
    *newClassData = nullptr;
    *newClassDataLength = 0;
}

}  // namespace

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

bool JvmtiAgent::isCriticalClass(const char* name) {
    return name != nullptr && (std::strcmp(name, CRITICAL_CLASS_LOADER) == 0 || std::strcmp(name, CRITICAL_CLASS_LOOKUP) == 0);
}

void JNICALL JvmtiAgent::ClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                           const char* name, jobject, jint classDataLength,
                                           const unsigned char* classData, jint* newClassDataLength,
                                           unsigned char** newClassData) {
    JvmtiAgent* agent = getInstance();
    if (agent == nullptr || jvmti == nullptr || newClassDataLength == nullptr || newClassData == nullptr) return;
    try {
        agent->classFileLoadHook(jvmti, env, classBeingRedefined, loader, name, classDataLength, classData,
                                 newClassDataLength, newClassData);
    } catch (const std::exception& e) {
        logCaught(agent->getLog(), __LINE__, e.what());
    } catch (...) {
        logCaught(agent->getLog(), __LINE__, "unknown exception");
    }
}

void JvmtiAgent::classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                   const char* name, jint classDataLength, const unsigned char* classData,
                                   jint* newClassDataLength, unsigned char** newClassData) {
    const int64_t start = timeProvider_ != nullptr ? timeProvider_->getTicks() : 0;
    const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
    const bool debugExclude = flags != nullptr && flags->debugExcludeNative;
    if (flags != nullptr && flags->debugJavaAgentNative) {
        util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: %s", name != nullptr ? name : "(null)");
    }
    if (getInstrumentationState() != 0) return;
    if (classBeingRedefined != nullptr && isRedefinedClass(classBeingRedefined)) {
        util::Log::logAt(log_, util::Log::FINEST,
                         "Skipped class %s in ClassFileLoadHook, because class was already redefined with Hot Sensor "
                         "Placement.",
                         name != nullptr ? name : "(null)");
        return;
    }
    if (flags != nullptr && flags->debugClassLoadClassInformationNative && name != nullptr) {
        const jvmtiPhase phase = phaseOf(jvmti);
        if (phase == JVMTI_PHASE_LIVE || phase == JVMTI_PHASE_START) {
            util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: %s: '%s'",
                             describeClassLoader(env, loader).c_str(), name);
        } else {
            util::Log::logAt(log_, util::Log::DEBUG, "ClassFileLoadHook: [phase %d]: '%s'", static_cast<int>(phase),
                             name);
        }
    }
    if (!isInstrumentorConnected()) {
        skipNotConnected(name);
        return;
    }

    ByteCodeParser parser(log_);
    if (debugExclude && !excludePatternsLogged_.exchange(true)) parser.logExcludePatterns(this);
    const bool parsed = parser.parse(classData, classDataLength, this);
    const util::String& className = parser.getClassName();
    const bool excluded = !parsed || isExcluded(className, parser.getSuperClassName(), parser.getInterfaceCount(),
                                                parser.getInterfaceNames());
    if (parser.hasError()) {
        util::Log::logAt(log_, util::Log::WARNING, "Error during parsing of java bytecode: %s (class %s)",
                         parser.getErrorMessage().c_str(), orUnknown(className));
        return;
    }
    if (excluded) {
        if (debugExclude) util::Log::logAt(log_, util::Log::DEBUG, "Skipping class %s", className.c_str());
        if (getJavaConfiguration()->isExcludeClasses()) {
            util::Log::logAt(log_, debugExclude ? util::Log::DEBUG : util::Log::FINE, "%s excluded from transformation",
                             className.c_str());
            return;
        }
    }
    if (flags == nullptr || !flags->debugDisablePreloadNative) preloadDependencies(env, parser, loader);

    const bool critical = isCriticalClass(className.c_str());
    std::unique_ptr<util::ArrayList<util::String>> additionalClasses;
    std::unique_ptr<uint8_t[]> extraClass;
    int32_t extraLength = 0;
    bool infoHoldsBytes = false;
    bool notInstrumented = false;
    std::unique_ptr<technology::shared::ClassInfo> duplicate;
    // Any other failure ends the hook; it disables instrumentation for a critical class.
    auto failed = [&](const std::exception& e) {
        if (critical) {
            setInstrumentationEnabled(REASON_EXCEPTION);
            util::Log::logAt(log_, util::Log::SEVERE, "Could not instrument %s. Disabling instrumentation.",
                             className.c_str());
        }
        logCaught(log_, __LINE__, e.what());
    };
    try {
        util::AutoLock<util::Mutex> dataLock(getAgentDataLock());
        int32_t loaderId = 0;
        technology::shared::LoadedClasses* registry = getLoadedClasses();
        {
            util::AutoLock<technology::shared::LoadedClasses> registryLock(registry);
            loaderId = jvmtiLoadedClasses_->classLoaderToId(loader);
        }
        std::unique_ptr<technology::shared::ClassInfo> info(
            transformClass(loaderId, newClassDataLength, newClassData, nullptr, jvmti, ALLOCATE_WITH_JVMTI, parser,
                           &additionalClasses, &extraLength, &extraClass));
        if (info != nullptr) {
            infoHoldsBytes = info->getBytecode() != nullptr;
            util::AutoLock<technology::shared::LoadedClasses> registryLock(registry);
            if (registry->technology::shared::LoadedClasses::registerClass(info.get()) == -1) {
                info->release();
                duplicate = std::move(info);
            } else {
                info.release();
            }
        } else if (critical) {
            notInstrumented = true;
        }
        dataLock.unlock();
        if (notInstrumented) {
            setInstrumentationEnabled(REASON_NOT_INSTRUMENTED);
            util::Log::logAt(log_, util::Log::SEVERE, "Could not instrument %s. Disabling instrumentation.",
                             className.c_str());
        }

        // Bytes the virtual machine would refuse fail the application's class loading: such an
        // answer leaves the class unchanged.
        if (*newClassData != nullptr) {
            ByteCodeParser check(log_);
            if (!check.parse(*newClassData, *newClassDataLength, this) || !(check.getClassName() == className)) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Transformed class %s is not a valid class file (%s); the class loads unchanged",
                                 className.c_str(),
                                 check.hasError() ? check.getErrorMessage().c_str() : check.getClassName().c_str());
                dropNewClassData(jvmti, newClassDataLength, newClassData);
            }
        }

        if (extraClass != nullptr && extraLength > 0) {
            if (phaseOf(jvmti) == JVMTI_PHASE_LIVE) {
                ByteCodeParser extra(log_);
                try {
                    extra.parseClassFile(extraClass.get(), extraLength);
                } catch (const util::OutOfRangeException&) {
                    // The error flag tells it below.
                }
                if (extra.hasError() || extra.getClassName().isEmpty()) {
                    util::Log::logAt(log_, util::Log::WARNING, "Error during parsing of java bytecode: %s (class %s)",
                                     extra.hasError() ? extra.getErrorMessage().c_str() : "Missing class name after parsing",
                                     orUnknown(extra.getClassName()));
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
        setInstrumentationEnabled(REASON_OUT_OF_MEMORY);
        util::Log::logAt(log_, util::Log::SEVERE, "::ClassFileLoadHook(): Out of memory. Disabling instrumentation.");
        return;
    } catch (const std::exception& e) {
        failed(e);
        return;
    }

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
    if (timeProvider_ != nullptr) addClassHookTime(timeProvider_->getTicks() - start);
}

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
        JniUtil::clearPendingException(env);
        const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
        const bool debugPreload = flags != nullptr && flags->debugPreloadNative;
        util::Log::logAt(log_, debugPreload ? util::Log::DEBUG : util::Log::FINE,
                         "Exception while preloading dependencies of class %s: %s", superclass.c_str(), e.what());
    }
}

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
    dotted.replace('/', '.');
    AutoJniString javaName(this, env, dotted.c_str());
    jobject loaded = reinterpret_cast<jobject>(JniUtil::callStaticMethod(
        this, env, "java/lang/Class", "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;", 'l',
        javaName.getJavaString(), static_cast<jint>(JNI_FALSE), loader));
    if (loaded != nullptr) env->DeleteLocalRef(loaded);
    JniUtil::checkJniException(this, env);
}

util::String JvmtiAgent::describeClassLoader(JNIEnv* env, jobject loader) {
    try {
        return describeClassLoader(env, loader, 0);
    } catch (const std::exception&) {
        JniUtil::clearPendingException(env);
        return util::String("<unknown>");
    }
}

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
    jint hash = 0;
    jvmti_->GetObjectHashCode(loader, &hash);
    AutoJniLocalRef<jobject> parent(
        env, reinterpret_cast<jobject>(JniUtil::callMethod(this, env, loader, "getParent", "()Ljava/lang/ClassLoader;", 'l')));
    const util::String parentText = describeClassLoader(env, parent.get(), depth + 1);
    util::String text;
    text.format("%s@%d > %s", name.c_str(), static_cast<int>(hash), parentText.c_str());
    return text;
}

bool JvmtiAgent::isRedefinedClass(jclass klass) {
    jlong tag = 0;
    const jvmtiError error = jvmti_->GetTag(klass, &tag);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting tag");
    if (tag == 0) return true;
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    return redefinedClassTags_.count(tag) != 0;
}

void JvmtiAgent::addRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.insert(tag);
}

void JvmtiAgent::removeRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.erase(tag);
}

}  // namespace technology::java::jvmti
