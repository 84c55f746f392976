/*
 * Carries a one-byte stop command between two launcher processes over a named pipe of the platform
 * layer. The outer process calls create and later one of the sendShutdown forms, which all end in
 * the one that takes a handle. The inner process calls open, then read, and tests the byte with
 * isShutdownCommand. The outer side's handle lives in the process's WindowsService; without one,
 * create still returns a handle, but the sends by process id answer false.
 */
#include "launcher/apputil/ShutdownPipe.h"

#include "launcher/apputil/ConsoleApp.h"
#include "launcher/apputil/WindowsService.h"
#include "util/Log.h"

namespace apputil {

namespace {

util::String pipeFileName(int32_t id) {
    util::String text;
    text.format("quorvanel.%d", static_cast<int>(id));
    return text;
}

// Null when there is no application instance and also when it is of another type, so callers test
// the result.
WindowsService* currentService() { return dynamic_cast<WindowsService*>(ConsoleApp::getInstance()); }

}  // namespace

util::String ShutdownPipe::name(int32_t id) {
    return util::String(platform::pipe::pathOf(pipeFileName(id).c_str()).c_str());
}

ShutdownPipe::Handle ShutdownPipe::create(int32_t id) {
    util::Log::logAt(ConsoleApp::getLog(), util::Log::FINE, "create pipe: %s", name(id).c_str());
    int32_t error = 0;
    const util::String pipeName = pipeFileName(id);
    Handle handle = platform::pipe::create(pipeName.c_str(), &error);
    // A failed create leaves the stored pipe alone: replacing it would close the pipe of a
    // running inner launcher.
    WindowsService* service = currentService();
    // From here on the service owns the handle and destroys the pipe later. The caller gets the
    // same handle and must not close it as well.
    if (service != nullptr && isValid(handle)) service->setShutdownPipe(handle, pipeName.c_str());
    return handle;
}

bool ShutdownPipe::sendShutdown(Handle handle, int32_t processId) {
    if (!isValid(handle)) return false;
    const unsigned char command = SHUTDOWN_COMMAND;
    size_t written = 0;
    // A write that succeeds with zero bytes counts as a failure, since no command went into the
    // pipe.
    if (platform::pipe::write(handle, &command, 1, &written) != platform::pipe::OK || written == 0) return false;
    util::Log::logAt(ConsoleApp::getLog(), util::Log::INFO, "Shutdown command sent to process %d",
                     static_cast<int>(processId));
    return true;
}

bool ShutdownPipe::sendShutdown(int32_t processId) {
    WindowsService* service = currentService();
    return service != nullptr && sendShutdown(service->getShutdownPipe(), processId);
}

bool ShutdownPipe::sendShutdownIfRead(int32_t processId) {
    WindowsService* service = currentService();
    if (service == nullptr || !platform::pipe::isOpenIn(service->getShutdownPipe(), processId)) return false;
    return sendShutdown(service->getShutdownPipe(), processId);
}

ShutdownPipe::Handle ShutdownPipe::open(int32_t id) {
    int32_t error = 0;
    Handle handle = platform::pipe::open(pipeFileName(id).c_str(), &error);
    if (!isValid(handle)) {
        util::Log::logAt(ConsoleApp::getLog(), util::Log::SEVERE, "Could not get pipe %s because of windows error code %lu",
                         name(id).c_str(), static_cast<unsigned long>(error));
    }
    return handle;
}

bool ShutdownPipe::read(Handle handle, unsigned char* buffer, size_t* count) {
    size_t got = 0;
    int32_t result = platform::pipe::read(handle, buffer, 1, &got);
    // Set before the result is judged, so the count is valid on failure too. Callers look at it
    // before they use the buffer.
    if (count != nullptr) *count = got;
    if (result == platform::pipe::OK) return true;
    if (result == platform::pipe::ERROR_NO_DATA) return true;
    if (result == platform::pipe::ERROR_BROKEN_PIPE) {
        util::Log::logAt(ConsoleApp::getLog(), util::Log::WARNING, "Outer launcher has been terminated");
    } else {
        util::Log::logAt(ConsoleApp::getLog(), util::Log::SEVERE, "Error on reading pipe: %lu",
                         static_cast<unsigned long>(result));
    }
    return false;
}

}  // namespace apputil
