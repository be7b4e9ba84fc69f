// The reader's cycle in-process, through the real pigpiod_if2 client library
// talking to the simulated daemon: start signals, the wait and its time-out,
// periodic reading, the ready flag and cancellation.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "proc.h"
#include "sim_fixture.h"

#include <pigpiod_if2.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kGpio = 4;
// A DHT22 answers no start signal within this long of its previous answer.
constexpr double kDht22MinIntervalS = 2.1;

// Readings delivered to the callback, with the time each arrived.
struct Delivery {
    QUAVID_reading reading;
    double at;
};
std::mutex deliveries_mu;
std::vector<Delivery> deliveries;

void collect(QUAVID_reading r) {
    std::lock_guard<std::mutex> lock(deliveries_mu);
    deliveries.push_back({r, qt::wall_now()});
}

std::vector<Delivery> delivered() {
    std::lock_guard<std::mutex> lock(deliveries_mu);
    return deliveries;
}

// A daemon connection for one test, and readers on it released at the end.
struct Connection {
    qt::SimDaemon sim;
    int pi;

    explicit Connection(std::vector<std::string> sim_args = {}) : sim(std::move(sim_args)) {
        std::string port = sim.port_str();
        char host[] = "127.0.0.1";
        pi = pigpio_start(host, port.data());
        {
            std::lock_guard<std::mutex> lock(deliveries_mu);
            deliveries.clear();
        }
    }
    ~Connection() {
        if (pi >= 0)
            pigpio_stop(pi);
    }
    size_t starts() const { return sim.starts().size(); }
};

TEST(Reader, StartSignalLengthFollowsModel) {
    Connection c;
    ASSERT_GE(c.pi, 0);
    struct Case {
        int model;
        long min_low_us, max_low_us;
    };
    // Generous upper bounds: a loaded machine sleeps longer, never shorter.
    const Case cases[] = {{MODEL_OTHER, 900, 15000},
                          {MODEL_AUTO, 18000, 60000},
                          {MODEL_DHT11, 18000, 60000},
                          {7, 18000, 60000}};
    for (const Case &k : cases) {
        QUAVID_reader *r = QUAVID(c.pi, kGpio, k.model, nullptr);
        ASSERT_NE(r, nullptr);
        QUAVID_manual_read(r);
        QUAVID_cancel(r);
        auto starts = c.sim.starts();
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts.back().gpio, kGpio);
        EXPECT_GE(starts.back().low_us, k.min_low_us) << "model " << k.model;
        EXPECT_LE(starts.back().low_us, k.max_low_us) << "model " << k.model;
    }
    EXPECT_EQ(c.starts(), 4u);
}

TEST(Reader, UnansweredReadingTimesOutAfter250ms) {
    Connection c;
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_AUTO, collect);
    const double before = qt::wall_now();
    QUAVID_manual_read(r);
    const double after = qt::wall_now();

    auto got = delivered();
    ASSERT_EQ(got.size(), 1u) << "delivered on this thread before returning";
    const QUAVID_reading &rd = got[0].reading;
    EXPECT_EQ(rd.status, READ_TIMEOUT);
    EXPECT_EQ(rd.temperature, 0.0f);
    EXPECT_EQ(rd.humidity, 0.0f);
    EXPECT_EQ(rd.pi, c.pi);
    EXPECT_EQ(rd.gpio, kGpio);
    // Stamped just after the start signal ended, delivered five polls later.
    auto starts = c.sim.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GE(rd.timestamp, before + 0.018);
    EXPECT_GE(rd.timestamp, starts[0].wall - 0.005);
    EXPECT_LE(rd.timestamp, starts[0].wall + 0.1);
    EXPECT_GE(got[0].at - rd.timestamp, 0.25);
    EXPECT_LE(got[0].at - rd.timestamp, 1.0);
    EXPECT_LE(after - got[0].at, 0.1);

    EXPECT_TRUE(QUAVID_ready(r));
    QUAVID_reading d = QUAVID_data(r);
    EXPECT_FALSE(QUAVID_ready(r));
    EXPECT_EQ(d.status, READ_TIMEOUT);
    EXPECT_EQ(d.timestamp, rd.timestamp);
    QUAVID_cancel(r);
}

TEST(Reader, WithoutCallbackReadingIsKeptForData) {
    Connection c({"--answer", "dht22:24.5,65.2", "--answer", "none"});
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_AUTO, nullptr);
    EXPECT_FALSE(QUAVID_ready(r));
    QUAVID_manual_read(r);
    ASSERT_TRUE(qt::wait_until([&] { return QUAVID_ready(r) != 0; }, 5));
    QUAVID_reading d = QUAVID_data(r);
    EXPECT_FALSE(QUAVID_ready(r));
    EXPECT_EQ(d.status, READ_OK);
    EXPECT_EQ(d.temperature, 24.5f);
    EXPECT_EQ(d.humidity, 65.2f);
    // A time-out then repeats the values of the last accepted frame.
    QUAVID_manual_read(r);
    EXPECT_TRUE(QUAVID_ready(r));
    d = QUAVID_data(r);
    EXPECT_EQ(d.status, READ_TIMEOUT);
    EXPECT_EQ(d.temperature, 24.5f);
    EXPECT_EQ(d.humidity, 65.2f);
    QUAVID_cancel(r);
}

TEST(Reader, DecodedReadingEndsTheWaitEarly) {
    Connection c({"--answer", "dht22:-10.1,50.0"});
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_OTHER, collect);
    const double before = qt::wall_now();
    QUAVID_manual_read(r);
    const double took = qt::wall_now() - before;
    ASSERT_TRUE(qt::wait_until([] { return !delivered().empty(); }, 5));
    QUAVID_cancel(r);
    auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reading.status, READ_OK);
    EXPECT_EQ(got[0].reading.temperature, -10.1f);
    EXPECT_EQ(got[0].reading.humidity, 50.0f);
    EXPECT_GE(got[0].reading.timestamp, before);
    EXPECT_LT(took, 0.25) << "returns at the first poll that sees the frame";
}

// --- Periodic reading ------------------------------------------------------

// Gaps between the start signals logged so far, in seconds.
std::vector<double> start_gaps(const qt::SimDaemon &sim) {
    auto starts = sim.starts();
    std::vector<double> gaps;
    for (size_t i = 1; i < starts.size(); ++i)
        gaps.push_back(starts[i].wall - starts[i - 1].wall);
    return gaps;
}

TEST(Reader, AutoReadRunsWholeSecondPeriodsUntilStopped) {
    Connection c;
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_OTHER, collect);

    QUAVID_auto_read(r, 0.0f); // a new reader's interval: nothing starts
    const double started = qt::wall_now();
    QUAVID_auto_read(r, 2.5f); // runs every 2 s
    QUAVID_auto_read(r, 2.5f); // the same period again keeps the one thread
    ASSERT_TRUE(qt::wait_until([&] { return c.starts() >= 3; }, 20));
    QUAVID_auto_read(r, 0.0f); // stops
    const size_t at_stop = c.starts();
    time_sleep(3.0);
    EXPECT_EQ(c.starts(), at_stop);

    auto starts = c.sim.starts();
    EXPECT_GE(starts[0].wall - started, 2.0) << "the first reading comes one period late";
    for (double gap : start_gaps(c.sim)) {
        // 2 s, plus the reading's own 18 ms signal and 250 ms wait.
        EXPECT_GE(gap, 2.2);
        EXPECT_LE(gap, 2.7);
    }
    auto got = delivered();
    EXPECT_EQ(got.size(), at_stop);
    for (const Delivery &d : got)
        EXPECT_EQ(d.reading.status, READ_TIMEOUT);
    QUAVID_cancel(r);
}

// Threads of this process, the periodic thread among them.
size_t thread_count() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(Reader, AutoReadSameWholeSecondsKeepTheRunningThread) {
    Connection c;
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_OTHER, nullptr);
    const double started = qt::wall_now();
    QUAVID_auto_read(r, 2.5f);
    // Asked again before the first reading: a restart would put it off.
    time_sleep(1.5);
    QUAVID_auto_read(r, 2.5f);
    time_sleep(1.5);
    QUAVID_auto_read(r, 2.9f);
    ASSERT_TRUE(qt::wait_until([&] { return c.starts() >= 2; }, 10));
    auto starts = c.sim.starts();
    EXPECT_GE(starts[0].wall - started, 2.0);
    EXPECT_LE(starts[0].wall - started, 2.7) << "the thread was restarted";
    EXPECT_GE(starts[1].wall - starts[0].wall, 2.2);
    EXPECT_LE(starts[1].wall - starts[0].wall, 2.7);

    // Other whole seconds: a new thread, whose first reading is one new
    // period away.
    const size_t before = c.starts();
    const double changed = qt::wall_now();
    QUAVID_auto_read(r, 3.0f);
    ASSERT_TRUE(qt::wait_until([&] { return c.starts() > before; }, 10));
    EXPECT_GE(c.sim.starts().at(before).wall - changed, 3.0);
    QUAVID_cancel(r);
}

TEST(Reader, AutoReadBelowOneSecondStops) {
    Connection c;
    ASSERT_GE(c.pi, 0);
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_OTHER, collect);
    const size_t idle = thread_count();
    const float kBelowOne[] = {0.0f,
                               0.5f,
                               0.999f,
                               -0.5f,
                               -5.0f,
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
    for (float seconds : kBelowOne) {
        QUAVID_auto_read(r, seconds); // on a reader without a thread
        EXPECT_EQ(thread_count(), idle) << seconds << " started a thread";
        QUAVID_auto_read(r, 5.0f);
        EXPECT_EQ(thread_count(), idle + 1);
        QUAVID_auto_read(r, seconds);
        // A joined thread may linger in /proc for a moment.
        EXPECT_TRUE(qt::wait_until([&] { return thread_count() == idle; }, 5))
            << seconds << " left the thread running";
    }

    // Stopped, it sends no more start signals.
    QUAVID_auto_read(r, 1.0f);
    ASSERT_TRUE(qt::wait_until([&] { return c.starts() >= 1; }, 10));
    QUAVID_auto_read(r, 0.5f);
    const size_t at_stop = c.starts();
    time_sleep(2.5);
    EXPECT_EQ(c.starts(), at_stop);
    QUAVID_cancel(r);
}

TEST(Reader, CancelStopsThreadAndWaitsForCallbackUnderWay) {
    Connection c({"--answer", "dht22:24.5,65.2"});
    ASSERT_GE(c.pi, 0);
    static std::atomic<bool> callback_done;
    callback_done = false;
    // A slow sink, running on the daemon client's callback thread.
    QUAVID_reader *r = QUAVID(c.pi, kGpio, MODEL_OTHER, [](QUAVID_reading) {
        time_sleep(0.5);
        callback_done = true;
    });
    QUAVID_manual_read(r);
    EXPECT_FALSE(callback_done) << "the reading returns while its callback runs";
    QUAVID_cancel(r);
    EXPECT_TRUE(callback_done) << "cancel must not free the reader under the callback";

    // Cancelled during a periodic run: no more start signals.
    QUAVID_reader *p = QUAVID(c.pi, kGpio, MODEL_OTHER, nullptr);
    QUAVID_auto_read(p, 1.0f);
    ASSERT_TRUE(qt::wait_until([&] { return c.starts() >= 2; }, 10));
    QUAVID_cancel(p);
    const size_t at_cancel = c.starts();
    time_sleep(2.0);
    EXPECT_EQ(c.starts(), at_cancel);
    QUAVID_cancel(nullptr);
}

// Readings published by the decoder while other threads fetch the record:
// every copy is one whole reading, never a mix of two. The frames come as
// fast as the handler takes them, with no daemon behind the reader, so that
// nearly every write meets a fetch; each copy is checked against what the
// frames allow together: the values of one accepted frame, and after a bad
// checksum the values of the frame before it.
TEST(Reader, RecordCopiesAreNeverTorn) {
    using Frame = std::array<uint8_t, 5>;
    constexpr Frame kWarm = {0x02, 0x8C, 0x00, 0xF5, 0x83};   // 24.5 C, 65.2 %
    constexpr Frame kCold = {0x01, 0xF4, 0x80, 0x65, 0xDA};   // -10.1 C, 50.0 %
    constexpr Frame kBadSum = {0x02, 0x8C, 0x00, 0xF5, 0x84}; // after kCold
    const Frame kCycle[] = {kWarm, kCold, kBadSum};
    constexpr double kStressS = 0.5;
    constexpr int kFetchers = 3;

    QUAVID_reader *r = QUAVID(-1, kGpio, MODEL_OTHER, nullptr);
    ASSERT_NE(r, nullptr);
    void *handle = _edge_handle(r);
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, warm{0}, cold{0};
    std::string first_torn;
    std::mutex first_torn_mu;

    std::vector<std::thread> fetchers;
    for (int k = 0; k < kFetchers; ++k)
        fetchers.emplace_back([&] {
            while (!stop) {
                const QUAVID_reading d = QUAVID_data(r);
                const bool is_warm = d.temperature == 24.5f && d.humidity == 65.2f;
                const bool is_cold = d.temperature == -10.1f && d.humidity == 50.0f;
                const bool is_new = d.temperature == 0.0f && d.humidity == 0.0f;
                const bool whole = d.pi == -1 && d.gpio == kGpio &&
                                   (d.status == READ_OK ? is_warm || is_cold || is_new
                                                        : d.status == READ_BAD_CHECKSUM && is_cold);
                warm += is_warm;
                cold += is_cold;
                if (!whole && torn++ == 0) {
                    std::lock_guard<std::mutex> lock(first_torn_mu);
                    first_torn = std::to_string(d.status) + " " + std::to_string(d.temperature) +
                                 " " + std::to_string(d.humidity);
                }
            }
        });

    // The decoder's side, as the callback thread runs it.
    uint32_t tick = 1000000;
    long frames = 0;
    const auto edge = [&](uint32_t gap) { _cb(-1, kGpio, 1, tick += gap, handle); };
    for (uint32_t gap : {20000u, 1u, 1u, 1u}) // no frame open, whatever the reader assumed
        edge(gap);
    const double until = qt::wall_now() + kStressS;
    while (qt::wall_now() < until) {
        for (const Frame &f : kCycle) {
            edge(20000);
            edge(110);
            edge(130);
            for (uint8_t byte : f)
                for (int bit = 7; bit >= 0; --bit)
                    edge((byte >> bit) & 1 ? 120 : 77);
            ++frames;
        }
    }
    stop = true;
    for (std::thread &t : fetchers)
        t.join();
    QUAVID_cancel(r);
    EXPECT_EQ(torn.load(), 0) << "first torn copy: " << first_torn;
    // The copies did meet the writes: both frames' values were seen often.
    EXPECT_GT(frames, 1000);
    EXPECT_GT(warm.load(), 100);
    EXPECT_GT(cold.load(), 100);
}

// The one slow test: periods from 30 s on send a wake-up signal 4 s before
// each reading, and its answer is captured but not decoded; 29 s sends none.
// The 29 s reader sits on a pin without a sensor: only its start signals
// matter here.
TEST(Reader, WakeUpSignalFrom30Seconds) {
    Connection c({"--answer", "dht22:24.5,65.2"});
    ASSERT_GE(c.pi, 0);
    constexpr int kBareGpio = 5;
    static std::atomic<int> readings30;
    readings30 = 0;
    QUAVID_reader *r30 = QUAVID(c.pi, kGpio, MODEL_OTHER, [](QUAVID_reading) { ++readings30; });
    QUAVID_reader *r29 = QUAVID(c.pi, kBareGpio, MODEL_OTHER, nullptr);
    auto lowered29 = [&] {
        std::vector<double> at;
        for (const qt::SimCmd &cmd : c.sim.cmds())
            if (cmd.name == "WRITE" && cmd.p1 == kBareGpio && cmd.p2 == 0)
                at.push_back(cmd.wall);
        return at;
    };
    const double t0 = qt::wall_now();
    QUAVID_auto_read(r30, 30.0f);
    QUAVID_auto_read(r29, 29.0f);

    ASSERT_TRUE(qt::wait_until([&] { return c.starts() >= 1; }, 40));
    auto wake = c.sim.starts().at(0);
    EXPECT_NEAR(wake.wall - t0, 26.0, 1.0);
    EXPECT_EQ(wake.answer, "dht22:24.5,65.2") << "the sensor answers the wake-up signal";
    ASSERT_TRUE(qt::wait_until([&] { return !c.sim.frames().empty(); }, 5));
    time_sleep(0.3);
    EXPECT_EQ(readings30.load(), 0) << "the answer to the wake-up signal is not decoded";
    EXPECT_TRUE(lowered29().empty()) << "29 s: no wake-up signal";

    // Stopping the thread between its wake-up and its reading leaves later
    // readings decoded (once the sensor's minimum interval after the wake-up
    // has passed: it would not answer before).
    QUAVID_auto_read(r30, 0.0f);
    ASSERT_TRUE(qt::wait_until([&] { return qt::wall_now() >= wake.wall + kDht22MinIntervalS; },
                               kDht22MinIntervalS + 1));
    QUAVID_manual_read(r30);
    ASSERT_TRUE(qt::wait_until([&] { return readings30 == 1; }, 5));
    QUAVID_reading d = QUAVID_data(r30);
    EXPECT_EQ(d.status, READ_OK);

    ASSERT_TRUE(qt::wait_until([&] { return QUAVID_ready(r29) != 0; }, 10));
    auto starts29 = lowered29();
    ASSERT_EQ(starts29.size(), 1u);
    EXPECT_NEAR(starts29[0] - t0, 29.0, 1.0);
    EXPECT_EQ(QUAVID_data(r29).status, READ_TIMEOUT);
    QUAVID_cancel(r30);
    QUAVID_cancel(r29);
}

} // namespace
