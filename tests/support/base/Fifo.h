// A FIFO where a reader expects a file. Should the code under test open or read it and block,
// the FIFO is opened for writing and closed after a bound, so that the test fails instead of
// hanging; wasNeeded() tells whether that happened.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class Fifo {
public:
    explicit Fifo(const std::string& path, int seconds = 10) : path_(path) {
        made_ = mkfifo(path.c_str(), 0600) == 0;
        if (!made_) return;
        unblocker_ = std::thread([this, seconds] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!done_.load() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (done_.load()) return;
            needed_.store(true);
            const int fd = open(path_.c_str(), O_WRONLY);
            if (fd >= 0) close(fd);
        });
    }
    ~Fifo() {
        done_.store(true);
        if (unblocker_.joinable()) {
            // A writer's open waits for a reader: give it one if it is still waiting.
            if (needed_.load()) {
                const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
            unblocker_.join();
        }
        if (made_) unlink(path_.c_str());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    bool made() const { return made_; }
    // True when a reader had blocked on the FIFO until the bound.
    bool wasNeeded() const { return needed_.load(); }

private:
    std::string path_;
    bool made_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> needed_{false};
    std::thread unblocker_;
};

}  // namespace testsupport
