// Edge calls that come late: this program is linked with callback_ex
// wrapped (-Wl,--wrap=callback_ex), so that every edge call the client
// library makes waits 2 ms between the library's choice of the callback and
// the reader's edge handler. A reader cancelled while edges are still queued
// then meets calls that were already on their way when it was released. Run
// under AddressSanitizer, a late call that touches the released reader is a
// heap-use-after-free.

#include "QUAVID.h"
#include "proc.h"
#include "sim_fixture.h"

#include <pigpiod_if2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

constexpr int kGpio = 4;
constexpr auto kCallDelay = std::chrono::milliseconds(2);

// What the reader registered, by the number handed to the library instead.
// Atomics: the library's thread reads what this thread wrote, and the
// library is not built for ThreadSanitizer to see its own ordering.
struct Registered {
    std::atomic<CBFuncEx_t> f;
    std::atomic<void *> userdata;
};
constexpr int kMaxRegistrations = 256;
Registered registered[kMaxRegistrations];
std::atomic<int> registrations{0};

std::atomic<bool> cancelled{false};
// Calls the library chose before the cancel began and that reached the
// handler after: the ones a cancel must make harmless.
std::atomic<int> late_calls{0};

void delayed_call(int pi, unsigned gpio, unsigned level, uint32_t tick, void *index) {
    const Registered &reg = registered[reinterpret_cast<uintptr_t>(index)];
    const CBFuncEx_t f = reg.f.load(std::memory_order_acquire);
    void *userdata = reg.userdata.load(std::memory_order_relaxed);
    const bool chosen_before = !cancelled;
    std::this_thread::sleep_for(kCallDelay);
    if (chosen_before && cancelled)
        ++late_calls;
    f(pi, gpio, level, tick, userdata);
}

std::atomic<int> readings_after_cancel{0};
void count_late(QUAVID_reading) {
    if (cancelled)
        ++readings_after_cancel;
}

// An answer of many edges keeps the delayed calls coming for a while: a
// frame of 40 zero bits (0.0 C, 0.0 %), then more bit-like edges, 300 in
// all, which reach the handler 2 ms apart: 600 ms.
std::string long_answer() {
    std::string gaps = "gaps:20000";
    for (int i = 0; i < 300; ++i)
        gaps += ",80";
    return gaps;
}

} // namespace

extern "C" int __real_callback_ex(int pi, unsigned gpio, unsigned edge, CBFuncEx_t f,
                                  void *userdata);
extern "C" int __wrap_callback_ex(int pi, unsigned gpio, unsigned edge, CBFuncEx_t f,
                                  void *userdata) {
    const int index = registrations++;
    if (index >= kMaxRegistrations)
        return -1;
    registered[index].userdata.store(userdata, std::memory_order_relaxed);
    registered[index].f.store(f, std::memory_order_release);
    return __real_callback_ex(pi, gpio, edge, delayed_call,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(index)));
}

namespace {

TEST(LateCallback, ReaderCancelledWithEdgesOnTheirWay) {
    qt::SimDaemon sim({"--answer", long_answer()});
    std::string port = sim.port_str();
    char host[] = "127.0.0.1";
    const int pi = pigpio_start(host, port.data());
    ASSERT_GE(pi, 0);

    // Readers come and go while the library still delivers edges meant for
    // the one before; each is cancelled in the middle of its answer.
    for (int round = 0; round < 3; ++round) {
        QUAVID_reader *r = QUAVID(pi, kGpio, MODEL_OTHER, count_late);
        ASSERT_NE(r, nullptr);
        QUAVID_manual_read(r); // returns once the frame is in, edges still queued
        cancelled = true;
        QUAVID_cancel(r);
        // Let a call already on its way arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelled = false;
    }
    EXPECT_GT(late_calls.load(), 0) << "no call met a cancelled reader";
    EXPECT_EQ(readings_after_cancel.load(), 0);
    pigpio_stop(pi);
}

} // namespace
