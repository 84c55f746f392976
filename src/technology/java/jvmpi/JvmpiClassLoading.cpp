// Class loading under JVMPI: the class-load hook (bytes without name or loader, transformed
// through the collector under fake loader ids), the class-load and class-unload events, and the
// detection of machines on which class-unload events are unsafe.
#include <cstdlib>
#include <cstring>
#include <new>

#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/shared/ClassInfo.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmpi {

namespace jvmpi = platform::host::jvmpi;

namespace {

constexpr const char* UNLOAD_TRACKING_OFF = ", tracking class unload events has been disabled.";

bool equals(const char* text, const char* expected) { return text != nullptr && std::strcmp(text, expected) == 0; }
bool containsText(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// The number after the first "(SR" of an IBM machine's vm.info; -1 when there is none or it is 0.
int serviceRefresh(const char* info) {
    const char* at = std::strstr(info, "(SR");
    if (at == nullptr) return -1;
    const long number = std::strtol(at + 3, nullptr, 10);
    return number > 0 && number < 1000000 ? static_cast<int>(number) : -1;
}

}  // namespace

void JvmpiAgent::Event_ClassLoadHook(JNIEnv*, const unsigned char* classData, jint classDataLength,
                                     unsigned char** newClassData, jint* newClassDataLength,
                                     jvmpi::AllocateFunction allocate) {
    try {
        // A class left alone passes unchanged.
        *newClassData = const_cast<unsigned char*>(classData);
        *newClassDataLength = classDataLength;
        if (getInstrumentationState() != 0) return;
        if (!isInstrumentorConnected()) {
            if (!isShutDown() && markNotConnectedWarningGiven()) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Could not instrument class because instrumentor channel is not connected. "
                                 "Instrumentation might not be complete.");
            }
            util::Log::logAt(log_, util::Log::FINE, "Skipped class from instrumentation (not connected)");
            return;
        }
        if (classData == nullptr || classDataLength <= 0) return;
        const int64_t t0 = timeProvider_->getTicks();
        ByteCodeParser parser(log_);
        const bool parsed = parser.parse(classData, classDataLength, this);
        const bool excluded = parsed && isExcluded(parser.getClassName(), parser.getSuperClassName(), 0, nullptr);
        if (parser.hasError()) {
            util::Log::logAt(log_, util::Log::WARNING, "Error during parsing of java bytecode: %s (class %s)",
                             parser.getErrorMessage().c_str(),
                             parser.getClassName().isEmpty() ? "<unknown>" : parser.getClassName().c_str());
            return;
        }
        if (getJavaConfiguration()->isExcludeClasses() && (excluded || !parsed)) {
            util::Log::logAt(log_, util::Log::FINE, "%s excluded from transformation",
                             parser.getClassName().isEmpty() ? "<unknown>" : parser.getClassName().c_str());
            addClassHookTime(timeProvider_->getTicks() - t0);
            return;
        }
        // A class the parser could not name is not sent.
        if (!parsed) return;

        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        const int32_t fakeId = loadedClasses_->nextFakeClassLoaderId(parser.getClassName());
        // Own out-parameters: the class keeps its bytes unless new ones come back.
        int32_t length = 0;
        uint8_t* bytes = nullptr;
        std::unique_ptr<util::ArrayList<util::String>> additional;
        int32_t extraLength = 0;
        std::unique_ptr<uint8_t[]> extra;
        std::unique_ptr<technology::shared::ClassInfo> info(transformClass(fakeId, &length, &bytes, allocate, nullptr,
                                                                           ALLOCATE_WITH_FUNCTION, parser, &additional,
                                                                           &extraLength, &extra));
        if (bytes != nullptr) {
            *newClassData = bytes;
            *newClassDataLength = length;
        }
        if (info != nullptr) {
            if (additional != nullptr && additional->size() > 0) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Additional agent classes requested, but not supported for JVMPI");
                for (uint64_t i = 0; i < additional->size(); ++i) {
                    util::Log::logAt(log_, util::Log::FINE, "Additional agent class %s", (*additional)[i].c_str());
                }
            }
            technology::shared::LoadedClasses::AutoLock registry(loadedClasses_);
            // The registry keeps the record unless that loader holds the name already.
            if (loadedClasses_->registerClass(info.get()) != -1) {
                info.release();
            } else {
                info->release();
            }
        } else if (JavaInstrumentorClient* client = getJavaInstrumentorClient()) {
            client->notifyUntrackedClassLoad();
        }
        addClassHookTime(timeProvider_->getTicks() - t0);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassLoadHook");
    }
}

void JvmpiAgent::Event_ClassLoad(JNIEnv*, bool requested, const char* className, const char* sourceName,
                                 jint numInterfaces, jint numMethods, const jvmpi::Method* methods,
                                 jint numStaticFields, const jvmpi::Field* statics, jint numInstanceFields,
                                 const jvmpi::Field* instances) {
    if (getInstrumentationState() != 0) return;
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        if (requested) {
            requestedEvent_.storeClassLoad(className, sourceName, numInterfaces, numMethods, methods, numStaticFields,
                                           statics, numInstanceFields, instances);
            return;
        }
        util::Log::logAt(log_, util::Log::FINEST, "class load: %s", className != nullptr ? className : "(NULL)");
        classLoaded();
        if (isAgentClassName(className) && methods != nullptr) {
            for (jint i = 0; i < numMethods; ++i) addAgentMethodId(methods[i].methodId);
        }
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassLoad");
    }
}

void JvmpiAgent::Event_ClassUnload(JNIEnv*, jvmpi::ObjectId classId) {
    if (getInstrumentationState() != 0) return;
    if (getJavaConfiguration()->getClassUnloading() == JavaConfiguration::NO || isProblematicVmOption()) return;
    try {
        JvmpiClassLoadEventResponse response;
        {
            util::AutoLock<util::Mutex> guard(getAgentDataLock());
            classUnloaded();
            requestedEvent_.requestClassLoad(jvmpi_, classId, response);
        }
        JvmpiLoadedClasses::Removal removal;
        {
            technology::shared::LoadedClasses::AutoLock registry(loadedClasses_);
            loadedClasses_->removeClass(response.className, removal);
        }
        JvmpiLoadedClasses::report(getJavaInstrumentorClient(), removal);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassUnload");
    }
}

bool JvmpiAgent::isClassUnloadTrackingDisabled(JNIEnv* env) {
    const int32_t option = getJavaConfiguration()->getClassUnloading();
    if (option == JavaConfiguration::NO) {
        util::Log::logAt(log_, util::Log::INFO, "Class unload tracking disabled.");
        return true;
    }
    if (option == JavaConfiguration::YES) {
        util::Log::logAt(log_, util::Log::INFO,
                         "VM detection for class unload tracking has been disabled. Flawed VMs may crash when classes "
                         "are unloaded!");
        return false;
    }
    try {
        if (isProblematicVmOption()) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Detected problematic VM option, tracking class unload events has been disabled.");
            return true;
        }
        // Each required property, or its warning.
        auto require = [&](const char* name) {
            std::unique_ptr<char[]> value = property(env, name);
            if (value == nullptr)
                util::Log::logAt(log_, util::Log::WARNING, "Property %s not set%s", name, UNLOAD_TRACKING_OFF);
            return value;
        };
        std::unique_ptr<char[]> vendor = require("java.vendor");
        if (vendor == nullptr) return true;
        std::unique_ptr<char[]> info = require("java.vm.info");
        if (info == nullptr) return true;
        if (equals(vendor.get(), "Sun Microsystems Inc.") || equals(vendor.get(), "FUJITSU LIMITED")) {
            std::unique_ptr<char[]> version = require("java.version");
            if (version == nullptr) return true;
            std::unique_ptr<char[]> arch = require("os.arch");
            if (arch == nullptr) return true;
            std::unique_ptr<char[]> os = require("os.name");
            if (os == nullptr) return true;
            if (containsText(os.get(), "Windows") && equals(version.get(), "1.4.2_08") && equals(arch.get(), "x86")) {
                util::Log::logAt(log_, util::Log::INFO,
                                 "Sun/Fujitsu JVM 1.4.2 detected - disabling class unload events functionality due to "
                                 "known JVM flaws.");
                return true;
            }
            return false;
        }
        if (equals(vendor.get(), "IBM Corporation") && containsText(info.get(), "64142-")) {
            const int sr = serviceRefresh(info.get());
            if (sr >= 1 && sr <= 6) return false;
            if (sr == -1 && containsText(info.get(), "IBM J9 2.3")) return false;
            util::Log::logAt(
                log_, util::Log::INFO,
                "A potentially flawed IBM VM was detected, tracking class unload events has been disabled.");
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e.what());
        return true;
    }
}

}  // namespace technology::java::jvmpi
