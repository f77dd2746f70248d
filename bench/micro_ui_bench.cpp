// Micro benchmark, in process: the cost of the progress windows' update,
// and the processor share of a wizard that waits for input under the
// host's idle policy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "app/context.h"
#include "app/main.h"
#include "host/idle.h"
#include "platform/machine.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {

struct Started {
    explicit Started(pc::InputFeed* feed = nullptr) : machine(Config()), binding(machine) {
        machine.SetInputFeed(feed);
        ResetProgramState();
        ok = InitizeApplication() == 0;
    }
    static pc::MachineConfig Config() {
        pc::MachineConfig config;
        config.dataDir = TORVA_DATA_DIR;
        return config;
    }
    pc::Emulator machine;
    pc::PcBinding binding;
    bool ok = false;
};

// Every update draws: the percentage changes from one call to the next.
void BM_UpdateProgress(benchmark::State& state) {
    Started s;
    if (!s.ok || OpenProgress(GeneralProgress) != 0) {
        state.SkipWithError("the program did not start");
        return;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        UpdateProgress(GeneralProgress, i % 100 + 1, 100);
        ++i;
    }
    CloseProgress(GeneralProgress);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UpdateProgress);

// A user who does nothing for a while, then presses Esc: the host rests
// between polls as its window does.
class IdleUser : public pc::InputFeed {
public:
    explicit IdleUser(std::chrono::milliseconds wait) : end_(std::chrono::steady_clock::now() + wait) {}
    void Waiting(pc::Emulator& machine) override {
        if (std::chrono::steady_clock::now() >= end_) {
            machine.PushKey(0x011B);
            return;
        }
        const int ms = pacer_.WaitMs();
        if (ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        pacer_.Polled(false);
    }

private:
    std::chrono::steady_clock::time_point end_;
    host::IdlePacer pacer_;
};

void BM_IdleWaitEvent(benchmark::State& state) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        IdleUser user(std::chrono::milliseconds(500));
        Started s(&user);
        if (!s.ok) {
            state.SkipWithError("the program did not start");
            return;
        }
        const std::clock_t c0 = std::clock();
        const auto w0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(WaitEvent(appContext));
        cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_IdleWaitEvent)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
