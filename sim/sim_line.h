// The simulated GPIO lines: pin modes and levels, the DHT-style sensor on
// one of them, watchdogs, and the notification handles that level changes
// are reported to. One mutex guards all of it; a dedicated thread plays the
// sensor's frames and fires watchdogs at their times, so commands are still
// answered while a frame is on the line.
#pragma once

#include "sim_answer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

constexpr unsigned kGpioCount = 54;     // GPIO 0-53, as on a BCM283x
constexpr unsigned kBankGpioCount = 32; // GPIO 0-31 carry levels in reports
constexpr int kNotifyHandleCount = 32;

// pigpio result codes the simulated daemon answers with.
constexpr int kPiBadUserGpio = -2;
constexpr int kPiBadGpio = -3;
constexpr int kPiBadMode = -4;
constexpr int kPiBadLevel = -5;
constexpr int kPiBadPud = -6;
constexpr int kPiBadWdogTimeout = -15;
constexpr int kPiNoHandle = -24;
constexpr int kPiBadHandle = -25;
constexpr int kPiUnknownCommand = -88;

constexpr unsigned kModeInput = 0;
constexpr unsigned kModeOutput = 1;

// A client socket that reports can be written to. Closed when the last
// owner lets go, so a report never goes to a reused descriptor.
struct Peer {
    int fd = -1;
    std::atomic<bool> broken{false};
    explicit Peer(int socket_fd) : fd(socket_fd) {}
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
};

struct NotifyHandle {
    std::shared_ptr<Peer> peer; // empty: slot free
    uint32_t watched = 0;       // GPIO bits whose changes are reported
    bool running = false;       // begun (NB) and not paused
    bool paused = false;
    uint16_t seqno = 0;
    int64_t last_report_us = 0; // monotonic; the keep-alive counts from here
};

// A level change of the sensor's frame, in microseconds after the release.
struct FrameChange {
    int64_t after_release_us;
    bool level;
};

struct Frame {
    bool active = false;
    int64_t release_us = 0; // monotonic
    uint32_t release_tick = 0;
    std::vector<FrameChange> changes;
    size_t next = 0;
    int rising_edges = 0; // sent so far, counting the release edge
    uint32_t last_rise_tick = 0;
};

struct SensorConfig {
    unsigned gpio = 4;
    int64_t min_low_us = 0;      // shorter start signals are ignored
    std::vector<Answer> answers; // one per start signal; the last repeats
    int default_jitter_us = 0;
    uint64_t seed = 1;
    // Off: the sensor of the datasheets' nominal timing, answering every
    // start signal at once with the values it is given. On: it follows the
    // start-signal and interval rules, spreads its timing and answers with
    // what it measured when it was last asked.
    bool realistic = true;
    int sample_us = 5;     // the daemon's sampling period: reported ticks lie on its grid
    int keep_alive_s = 60; // a report to a quiet notification stream this often; 0: never
    int power_gpio = -1;   // the GPIO that feeds the sensor; -1: always powered
    bool power_off_level = false;
};

struct Line {
    std::mutex mutex;
    std::condition_variable wake; // the timing thread: new frame, watchdog, stop
    std::atomic<bool> stopping{false};
    std::thread timing_thread;

    uint64_t tick_offset_us = 0; // tick = monotonic us + offset, mod 2^32

    uint8_t mode[kGpioCount] = {};
    bool out_level[kGpioCount] = {}; // what an output pin drives
    bool level[kGpioCount] = {};     // what the line is at

    SensorConfig sensor;
    bool sensor_pulls_low = false;
    int64_t host_low_since_us = -1; // -1: the host is not holding the line low
    size_t next_answer = 0;
    Rng rng{1};
    DriftState drift{};
    Frame frame;

    int64_t started_us = 0;     // monotonic, when the daemon started: the climate's origin
    int64_t last_answer_us = 0; // monotonic release of the last answered start signal
    bool answered_before = false;
    // What the sensor measured when it was last asked (or powered up): the
    // values its next drift answer carries.
    int measured_temp_tenths_c = 0;
    int measured_humidity_tenths_pct = 0;
    int64_t measured_at_us = 0;

    bool powered = true;
    int64_t powered_since_us = 0;   // monotonic
    int64_t unpowered_since_us = 0; // monotonic
    bool power_level = false;       // the power pin's level, as last logged
    bool latched = false;
    int answers_since_power_up = 0;

    int watchdog_ms[kBankGpioCount] = {};
    int64_t watchdog_since_us[kBankGpioCount] = {};

    NotifyHandle notify[kNotifyHandleCount];

    // Told of every level change, with the mutex held: the emulated GPIO
    // chips' edge detection. at_us is when the change happened on the line
    // (a frame's scheduled time, not when the timing thread got to it).
    void (*level_observer)(void *context, unsigned gpio, bool level, int64_t at_us) = nullptr;
    void *level_observer_context = nullptr;
};

int64_t monotonic_us();

// tick_start < 0: ticks follow the monotonic clock.
void line_init(Line &line, const SensorConfig &sensor, int64_t tick_start);
void line_start(Line &line);
void line_stop(Line &line);

uint32_t line_tick(Line &line);
int line_set_mode(Line &line, unsigned gpio, unsigned mode);
int line_get_mode(Line &line, unsigned gpio);
int line_set_pull(Line &line, unsigned gpio, unsigned pud);
int line_read(Line &line, unsigned gpio);
int line_write(Line &line, unsigned gpio, unsigned level);
uint32_t line_read_bank(Line &line, unsigned bank); // bank 1: GPIO 0-31, 2: 32-53
int line_set_watchdog(Line &line, unsigned gpio, unsigned timeout_ms);

int notify_open(Line &line, const std::shared_ptr<Peer> &peer);
int notify_watch(Line &line, unsigned handle, uint32_t bits);
int notify_pause(Line &line, unsigned handle);
int notify_close(Line &line, unsigned handle);
// Frees any handle reporting to this peer (it disconnected).
void notify_forget(Line &line, const Peer *peer);
