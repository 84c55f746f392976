// Clocks driven by hand: one model time that sleeps and reads advance; each timer derives from it
// at its own rate and can be made wrong or failing. Single-threaded.
#pragma once

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"

namespace testsupport {

class FakeClock : public platform::Clock {
public:
    int64_t nowMicros() override {
        advance();
        return wallBaseMicros + elapsedNanos / 1000;
    }
    int64_t monotonicNanos() override {
        if (monotonicFails) return -1;
        advance();
        return monotonicBaseNanos + scaled(elapsedNanos, 1000000000, monotonicPermille);
    }
    int64_t threadCpuTimeNanos() override { return threadCpuNanos; }
    uint64_t readTimestampCounter() override {
        if (tscStuck) return tscBase;
        advance();
        return tscBase + static_cast<uint64_t>(scaled(elapsedNanos, tscHz, tscPermille));
    }
    bool readPerformanceCounter(uint32_t counter, uint64_t& value) override {
        lastPmcCounter = counter;
        if (!pmcReadable) return false;
        advance();
        value = pmcBase + static_cast<uint64_t>(elapsedNanos);
        return true;
    }
    void sleepMicros(int64_t micros) override { elapsedNanos += micros * 1000; }
    uint32_t getProcessorCount() override { return static_cast<uint32_t>(frequencies.size()); }
    int readProcessorFrequencies(std::vector<platform::ProcessorFrequency>& result) override {
        result = frequencies;
        return frequencyStatus;
    }

    // n processors with the same nominal MHz.
    FakeClock& processors(uint32_t n, uint32_t mhz) {
        frequencies.clear();
        for (uint32_t i = 0; i < n; ++i) {
            platform::ProcessorFrequency f;
            f.number = i;
            f.maxMhz = mhz;
            frequencies.push_back(f);
        }
        return *this;
    }

    // Model time since construction.
    int64_t elapsedNanos = 0;
    // Model time each timer read costs, so successive reads differ.
    int64_t readCostNanos = 100;
    // A preemption: stallNanos of model time pass before the read after readsBeforeStall more
    // (-1: none).
    int64_t readsBeforeStall = -1;
    int64_t stallNanos = 0;

    int64_t wallBaseMicros = INT64_C(1700000000000000);
    int64_t monotonicBaseNanos = INT64_C(86400000000000);
    int64_t monotonicPermille = 1000;  // rate against model time
    bool monotonicFails = false;
    uint64_t tscBase = UINT64_C(5000000000000);
    uint64_t tscHz = UINT64_C(2800000000);
    int64_t tscPermille = 1000;
    bool tscStuck = false;
    bool pmcReadable = false;
    uint64_t pmcBase = 77;
    uint32_t lastPmcCounter = 0;
    int64_t threadCpuNanos = 0;
    std::vector<platform::ProcessorFrequency> frequencies;
    int frequencyStatus = ENOENT;

private:
    void advance() {
        if (readsBeforeStall >= 0 && readsBeforeStall-- == 0) elapsedNanos += stallNanos;
        elapsedNanos += readCostNanos;
    }
    static int64_t scaled(int64_t nanos, uint64_t hz, int64_t permille) {
        __int128 v = static_cast<__int128>(nanos) * static_cast<__int128>(hz) * permille;
        return static_cast<int64_t>(v / (static_cast<__int128>(1000000000) * 1000));
    }
};

}  // namespace testsupport
