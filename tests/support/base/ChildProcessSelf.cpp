/*
 * Starts a program and builds a scratch directory whose proc/self links to the child's /proc
 * entry, then installs a source reading from that directory as the current one. The destructor
 * uninstalls the source first and then kills and reaps the child.
 */
#include "support/base/ChildProcessSelf.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace testsupport {

ChildProcessSelf::ChildProcessSelf(const std::vector<const char*>& arguments)
    : pool_(static_cast<apr_pool_t*>(nullptr), "ChildProcessSelf") {
    std::vector<const char*> argv(arguments);
    argv.push_back(nullptr);
    apr_procattr_t* attributes = nullptr;
    // APR_PROGRAM runs the program without a shell, so process_.pid is the program itself and its
    // /proc entry shows the wanted command line.
    started_ = apr_procattr_create(&attributes, pool_) == APR_SUCCESS &&
               apr_procattr_cmdtype_set(attributes, APR_PROGRAM) == APR_SUCCESS &&
               apr_proc_create(&process_, argv[0], argv.data(), nullptr, attributes, pool_) == APR_SUCCESS;
    if (!started_) return;
    std::filesystem::create_directory(root_.file("proc"));
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(process_.pid), root_.file("proc/self"));
    source_.reset(new platform::ProcessSelfSource(root_.path()));
    // The link shows the parent's arguments until the child has executed its program.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        if (source_->readArguments(seen) && seen.size() == arguments.size() && seen[0] == arguments[0]) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::ProcessSelfSource::setCurrent(source_.get());
}

ChildProcessSelf::~ChildProcessSelf() {
    // setCurrent was given a bare pointer, so it is cleared before source_ is destroyed with the
    // members.
    platform::ProcessSelfSource::setCurrent(nullptr);
    if (!started_) return;
    apr_proc_kill(&process_, SIGKILL);
    apr_proc_wait(&process_, nullptr, nullptr, APR_WAIT);
}

}  // namespace testsupport
