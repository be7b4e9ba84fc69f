// Edge calls that come late: this program exports a callback_ex of its own,
// which the reader finds in front of the client library's and which hands
// the library a stand-in, so that every edge call the client library makes
// waits 2 ms between the library's choice of the callback and the reader's
// edge handler. A reader cancelled while edges are still queued
// then meets calls that were already on their way when it was released. Run
// under AddressSanitizer, a late call that touches the released reader is a
// heap-use-after-free.

#include "QUAVID.h"
#include "proc.h"
#include "sim_fixture.h"

#include <dlfcn.h>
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

extern "C" int callback_ex(int pi, unsigned gpio, unsigned edge, CBFuncEx_t f, void *userdata) {
    using CallbackEx = int (*)(int, unsigned, unsigned, CBFuncEx_t, void *);
    static const CallbackEx library_callback_ex =
        reinterpret_cast<CallbackEx>(dlsym(RTLD_NEXT, "callback_ex"));
    const int index = registrations++;
    if (index >= kMaxRegistrations)
        return -1;
    registered[index].userdata.store(userdata, std::memory_order_relaxed);
    registered[index].f.store(f, std::memory_order_release);
    return library_callback_ex(pi, gpio, edge, delayed_call,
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

// A reading's time is when the sensor answered, taken from the frame's last
// edge, however late the callback thread gets round to decoding it.
std::atomic<double> good_stamp{0};
std::atomic<double> good_delivered_at{0};
void note_good(QUAVID_reading rd) {
    if (rd.status == READ_OK) {
        good_stamp = rd.timestamp;
        good_delivered_at = qt::wall_now();
    }
}

TEST(LateCallback, ReadingCarriesTheAnswersTime) {
    qt::SimDaemon sim({"--answer", "dht22:21.5,40.0"});
    std::string port = sim.port_str();
    char host[] = "127.0.0.1";
    const int pi = pigpio_start(host, port.data());
    ASSERT_GE(pi, 0);
    QUAVID_reader *r = QUAVID(pi, kGpio, MODEL_OTHER, note_good);
    ASSERT_NE(r, nullptr);
    QUAVID_manual_read(r);
    ASSERT_TRUE(qt::wait_until([] { return good_delivered_at.load() != 0; }, 5.0));
    const auto frames = sim.frames();
    ASSERT_EQ(frames.size(), 1u);
    // 43 edges, each 2 ms late on one thread: decoded some 80 ms late.
    EXPECT_GE(good_delivered_at - frames[0].wall, 0.05) << "the callback thread was not late";
    EXPECT_NEAR(good_stamp.load(), frames[0].wall, 0.01);
    QUAVID_cancel(r);
    pigpio_stop(pi);
}

} // namespace
