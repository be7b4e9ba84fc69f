#include "sim_line.h"

#include "sim_log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Sleeping overshoots by tens of microseconds, more on a loaded machine, so
// the timing thread sleeps until this close to an edge and spins the rest.
constexpr int64_t kSpinBeforeEdgeUs = 200;
constexpr int kMaxWatchdogMs = 60000;
constexpr uint16_t kNotifyFlagWatchdog = 1 << 5; // low 5 bits: the GPIO
constexpr uint16_t kNotifyFlagAlive = 1 << 6;
// The start signal a sensor answers, per the datasheets: a DHT11 wants the
// line low for 18 ms; the DHT22 family answers from 1 ms on, and below that
// now and then (the captures show some 200-500 us signals answered, a 100 us
// one never): here with a chance rising from nothing at 200 us to certainty
// at 1 ms.
constexpr int64_t kDht11StartLowUs = 18000;
constexpr int64_t kDht22StartLowUs = 1000;
constexpr int64_t kDht22PartialStartLowUs = 200;
// A sensor asked again within this long of its previous answer does not
// answer (the datasheets' minimum interval between readings).
constexpr int64_t kDht22MinIntervalUs = 2000000;
constexpr int64_t kDht11MinIntervalUs = 1000000;
// After power-up the sensor needs this long before it answers; a latched-up
// sensor recovers only from a power cut at least this long.
constexpr int64_t kPowerUpSettleUs = 1000000;
constexpr int64_t kLatchClearingCutUs = 1000000;
constexpr size_t kReportBytes = 12;
constexpr unsigned kPullDown = 1;
constexpr unsigned kPullUp = 2;

uint32_t tick_at(const Line &line, int64_t mono_us) {
    return static_cast<uint32_t>(static_cast<uint64_t>(mono_us) + line.tick_offset_us);
}

// The daemon's first sample at or after this moment, on its unwrapped tick
// counter (the start value plus the time since: far from 2^64), so that the
// grid stays even across the 32-bit wrap.
uint64_t sample_at(const Line &line, int64_t mono_us) {
    uint64_t exact = static_cast<uint64_t>(mono_us) + line.tick_offset_us;
    uint64_t period = static_cast<uint64_t>(line.sensor.sample_us);
    return (exact + period - 1) / period * period;
}

// The tick a report carries: the sample that saw the change.
uint32_t report_tick(const Line &line, int64_t mono_us) {
    return static_cast<uint32_t>(sample_at(line, mono_us));
}

uint32_t bank_levels(const Line &line, unsigned first, unsigned count) {
    uint32_t bits = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (line.level[first + i]) {
            bits |= 1u << i;
        }
    }
    return bits;
}

void put_le16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Never blocks: a client that stops reading its reports would otherwise
// stall the frame for everybody. Loopback buffers hold thousands of reports,
// so a full one means that client is gone in all but name; dropping it (and
// not just one report, which would desynchronise its stream) is the honest
// outcome.
void send_report(NotifyHandle &handle, uint16_t flags, uint32_t tick, uint32_t levels) {
    if (handle.peer->broken.load()) {
        return;
    }
    handle.last_report_us = monotonic_us();
    uint8_t report[kReportBytes];
    put_le16(report, handle.seqno++);
    put_le16(report + 2, flags);
    put_le32(report + 4, tick);
    put_le32(report + 8, levels);
    ssize_t sent = send(handle.peer->fd, report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof report)) {
        handle.peer->broken.store(true);
        shutdown(handle.peer->fd, SHUT_RDWR);
        log_event("client", "broken fd=%d", handle.peer->fd);
    }
}

void report(Line &line, unsigned gpio, uint16_t flags, uint32_t tick) {
    if (gpio >= kBankGpioCount) {
        return;
    }
    uint32_t levels = bank_levels(line, 0, kBankGpioCount);
    for (NotifyHandle &handle : line.notify) {
        if (handle.peer && !handle.paused && (handle.watched & (1u << gpio))) {
            send_report(handle, flags, tick, levels);
        }
    }
}

// Brings the line to the level its drivers give it, reporting a change.
// The sensor's line is open drain with a pull-up: high unless the host drives
// it or the sensor pulls it low. Other inputs stay at input_level.
void settle(Line &line, unsigned gpio, bool input_level, uint32_t tick, int64_t now_us) {
    bool level = input_level;
    if (line.mode[gpio] == kModeOutput) {
        level = line.out_level[gpio];
    } else if (gpio == line.sensor.gpio) {
        level = !line.sensor_pulls_low;
    }
    if (level == line.level[gpio]) {
        return;
    }
    line.level[gpio] = level;
    if (line.level_observer != nullptr) {
        line.level_observer(line.level_observer_context, gpio, level, now_us);
    }
    if (gpio < kBankGpioCount) {
        line.watchdog_since_us[gpio] = now_us;
    }
    report(line, gpio, 0, tick);
}

void settle(Line &line, unsigned gpio, uint32_t tick, int64_t now_us) {
    settle(line, gpio, line.level[gpio], tick, now_us);
}

std::string hex_bytes(const uint8_t bytes[5]) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X,%02X,%02X,%02X,%02X", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4]);
    return text;
}

// The ideal sensor has no memory of its own (and its drift answers draw from
// the same stream as ever).
void measure(Line &line, int64_t now_us) {
    if (!line.sensor.realistic) {
        return;
    }
    drift_climate(line.drift, now_us - line.started_us, line.measured_temp_tenths_c,
                  line.measured_humidity_tenths_pct);
    line.measured_at_us = now_us;
}

std::string tenths_text(int tenths) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%d.%d", tenths < 0 ? "-" : "", std::abs(tenths) / 10,
                  std::abs(tenths) % 10);
    return text;
}

// The host takes the line back: whatever the sensor was sending is lost.
void abort_frame(Line &line) {
    if (line.frame.active) {
        log_event("abort", "gpio=%u edges=%d first_tick=%u last_tick=%u", line.sensor.gpio,
                  line.frame.rising_edges, line.frame.release_tick, line.frame.last_rise_tick);
    }
    line.frame.active = false;
    line.sensor_pulls_low = false;
}

// Why the sensor does not answer this start signal, or nullptr if it does.
// Refused signals use up no answer of the script.
const char *refusal(Line &line, const Answer &answer, int64_t low_us, int64_t now_us) {
    if (!line.powered) {
        return "unpowered";
    }
    if (now_us - line.powered_since_us < kPowerUpSettleUs && line.sensor.power_gpio >= 0) {
        return "warming";
    }
    if (line.latched) {
        return "latched";
    }
    if (low_us < line.sensor.min_low_us) {
        return "short";
    }
    if (line.sensor.realistic && answer.kind != AnswerKind::None) {
        bool dht11 = answer.family == Family::Dht11;
        if (dht11 ? low_us < kDht11StartLowUs
                  : low_us < kDht22PartialStartLowUs ||
                        (low_us < kDht22StartLowUs &&
                         rng_between(line.rng, 0, kDht22StartLowUs - kDht22PartialStartLowUs - 1) >=
                             low_us - kDht22PartialStartLowUs)) {
            return "short";
        }
        int64_t min_interval_us = dht11 ? kDht11MinIntervalUs : kDht22MinIntervalUs;
        if (line.answered_before && now_us - line.last_answer_us < min_interval_us) {
            return "soon";
        }
    }
    if (answer.latch_after >= 0 && line.answers_since_power_up >= answer.latch_after) {
        line.latched = true;
        log_event("latch", "gpio=%u state=latched answers=%d", line.sensor.gpio,
                  line.answers_since_power_up);
        return "latched";
    }
    return nullptr;
}

// The level changes of the frame as the daemon sees them: each at the first
// sample at or after it, and a pulse that falls between two samples not at
// all. after_release_us are then counted from the release's sample.
void sample_frame(const Line &line, Frame &frame, int64_t release_us) {
    uint64_t release_sample = sample_at(line, release_us);
    std::vector<FrameChange> seen;
    bool level = true; // the line rose on the release
    for (size_t i = 0; i < frame.changes.size(); ++i) {
        uint64_t sample = sample_at(line, release_us + frame.changes[i].after_release_us);
        // Only the last change before a sample decides what it sees.
        if (i + 1 < frame.changes.size() &&
            sample_at(line, release_us + frame.changes[i + 1].after_release_us) == sample) {
            continue;
        }
        if (frame.changes[i].level != level) {
            level = frame.changes[i].level;
            seen.push_back({static_cast<int64_t>(sample - release_sample), level});
        }
    }
    frame.changes = std::move(seen);
    frame.release_us = static_cast<int64_t>(release_sample - line.tick_offset_us);
    frame.release_tick = static_cast<uint32_t>(release_sample);
}

// The host held the sensor's line low and has let it go: a start signal.
void start_signal(Line &line, int64_t now_us, uint32_t tick) {
    int64_t low_us = now_us - line.host_low_since_us;
    static const Answer kNoScript{};
    const std::vector<Answer> &script = line.sensor.answers;
    size_t last = script.empty() ? 0 : script.size() - 1;
    const Answer *answer = script.empty() ? &kNoScript : &script[std::min(line.next_answer, last)];
    const char *refused = refusal(line, *answer, low_us, now_us);
    if (refused == nullptr) {
        line.next_answer = std::min(line.next_answer + 1, last);
    } else {
        answer = nullptr;
    }
    std::string outcome = refused != nullptr ? refused : "none";
    if (answer != nullptr && answer->kind != AnswerKind::None) {
        outcome = answer->text;
        uint8_t bytes[5] = {};
        if (answer->kind == AnswerKind::Drift && line.sensor.realistic) {
            // It sends what it measured when last asked, and measures anew.
            dht22_bytes(line.measured_temp_tenths_c, line.measured_humidity_tenths_pct, bytes);
            apply_bad_checksum(*answer, bytes);
            long long age_ms = (now_us - line.measured_at_us) / 1000;
            measure(line, now_us);
            outcome += " bytes=" + hex_bytes(bytes) + " age_ms=" + std::to_string(age_ms) +
                       " measured=" + tenths_text(line.measured_temp_tenths_c) + "," +
                       tenths_text(line.measured_humidity_tenths_pct);
        } else if (answer_has_bytes(answer->kind)) {
            answer_bytes(*answer, line.drift, bytes);
            outcome += " bytes=" + hex_bytes(bytes);
        } else if (answer_names_bytes(answer->kind)) {
            outcome += " bytes=" + hex_bytes(answer->bytes);
        }
        line.answered_before = true;
        line.last_answer_us = now_us;
        ++line.answers_since_power_up;
        std::vector<Pulse> pulses = build_pulses(*answer, bytes, line.sensor.default_jitter_us,
                                                 line.sensor.realistic, line.rng);

        Frame &frame = line.frame;
        frame = Frame{};
        int64_t at_us = 0;
        for (const Pulse &pulse : pulses) {
            at_us += pulse.high_us;
            frame.changes.push_back({at_us, false});
            at_us += pulse.low_us;
            frame.changes.push_back({at_us, true});
        }
        sample_frame(line, frame, now_us);
        frame.active = !frame.changes.empty();
        frame.rising_edges = 1;
        frame.last_rise_tick = tick;
        line.wake.notify_all();
    }
    log_event("start", "gpio=%u low_us=%lld tick=%u answer=%s", line.sensor.gpio,
              static_cast<long long>(low_us), tick, outcome.c_str());
}

// Follows the host's use of the sensor's line after every change to it.
void track_host(Line &line, int64_t now_us, uint32_t tick) {
    unsigned gpio = line.sensor.gpio;
    bool driving_low = line.mode[gpio] == kModeOutput && !line.out_level[gpio];
    if (driving_low) {
        if (line.host_low_since_us < 0) {
            line.host_low_since_us = now_us;
        }
        return;
    }
    if (line.host_low_since_us < 0) {
        return;
    }
    // Only a release starts the sensor; driving the line high just ends the low.
    if (line.mode[gpio] != kModeOutput) {
        start_signal(line, now_us, tick);
    }
    line.host_low_since_us = -1;
}

// Follows the sensor's supply after every change to the power pin. A
// sensor without power sends nothing and leaves its line to the pull-up.
void track_power(Line &line, int64_t now_us, uint32_t tick) {
    auto gpio = static_cast<unsigned>(line.sensor.power_gpio);
    bool level = line.level[gpio];
    bool powered =
        line.mode[gpio] == kModeOutput && line.out_level[gpio] != line.sensor.power_off_level;
    if (level == line.power_level && powered == line.powered) {
        return;
    }
    line.power_level = level;
    if (powered && !line.powered) {
        int64_t off_us = now_us - line.unpowered_since_us;
        line.powered_since_us = now_us;
        line.answered_before = false;
        measure(line, now_us);
        if (off_us >= kLatchClearingCutUs) {
            if (line.latched) {
                log_event("latch", "gpio=%u state=cleared off_ms=%lld", line.sensor.gpio,
                          static_cast<long long>(off_us / 1000));
            }
            line.latched = false;
            line.answers_since_power_up = 0;
        }
    } else if (!powered && line.powered) {
        line.unpowered_since_us = now_us;
        abort_frame(line);
        settle(line, line.sensor.gpio, tick, now_us);
    }
    line.powered = powered;
    log_event("power", "gpio=%u level=%d powered=%d tick=%u", gpio, level ? 1 : 0, powered ? 1 : 0,
              tick);
}

int64_t keep_alive_us(const Line &line) {
    return int64_t{line.sensor.keep_alive_s} * 1000000;
}

int64_t next_due_us(const Line &line) {
    int64_t due = INT64_MAX;
    if (line.frame.active) {
        due = line.frame.release_us + line.frame.changes[line.frame.next].after_release_us;
    }
    for (unsigned gpio = 0; gpio < kBankGpioCount; ++gpio) {
        if (line.watchdog_ms[gpio] > 0) {
            due = std::min(due,
                           line.watchdog_since_us[gpio] + int64_t{line.watchdog_ms[gpio]} * 1000);
        }
    }
    if (line.sensor.keep_alive_s > 0) {
        for (const NotifyHandle &handle : line.notify) {
            if (handle.peer && handle.running) {
                due = std::min(due, handle.last_report_us + keep_alive_us(line));
            }
        }
    }
    return due;
}

// The daemon tells a quiet report stream now and then that it is still
// there: a report flagged as a keep-alive, with the current levels.
void send_keep_alives(Line &line, int64_t now_us) {
    if (line.sensor.keep_alive_s <= 0) {
        return;
    }
    for (NotifyHandle &handle : line.notify) {
        if (handle.peer && handle.running &&
            now_us - handle.last_report_us >= keep_alive_us(line)) {
            send_report(handle, kNotifyFlagAlive, report_tick(line, now_us),
                        bank_levels(line, 0, kBankGpioCount));
        }
    }
}

void play_frame(Line &line, int64_t now_us) {
    Frame &frame = line.frame;
    unsigned gpio = line.sensor.gpio;
    while (frame.active &&
           frame.release_us + frame.changes[frame.next].after_release_us <= now_us) {
        const FrameChange &change = frame.changes[frame.next++];
        // Ticks are the exact scheduled ones even when the thread runs late.
        uint32_t tick = frame.release_tick + static_cast<uint32_t>(change.after_release_us);
        line.sensor_pulls_low = !change.level;
        settle(line, gpio, tick, frame.release_us + change.after_release_us);
        if (change.level) {
            ++frame.rising_edges;
            frame.last_rise_tick = tick;
        }
        if (frame.next == frame.changes.size()) {
            frame.active = false;
            log_event("frame", "gpio=%u edges=%d first_tick=%u last_tick=%u", gpio,
                      frame.rising_edges, frame.release_tick, frame.last_rise_tick);
        }
    }
}

void fire_watchdogs(Line &line, int64_t now_us) {
    for (unsigned gpio = 0; gpio < kBankGpioCount; ++gpio) {
        int64_t timeout_us = int64_t{line.watchdog_ms[gpio]} * 1000;
        if (timeout_us > 0 && now_us - line.watchdog_since_us[gpio] >= timeout_us) {
            report(line, gpio, static_cast<uint16_t>(kNotifyFlagWatchdog | gpio),
                   report_tick(line, now_us));
            line.watchdog_since_us[gpio] = now_us;
        }
    }
}

void timing_loop(Line &line) {
    std::unique_lock lock(line.mutex);
    while (!line.stopping.load()) {
        int64_t due_us = next_due_us(line);
        if (due_us == INT64_MAX) {
            line.wake.wait(lock);
            continue;
        }
        int64_t now_us = monotonic_us();
        if (due_us - now_us > kSpinBeforeEdgeUs) {
            auto wake_at = std::chrono::steady_clock::time_point(
                std::chrono::microseconds(due_us - kSpinBeforeEdgeUs));
            line.wake.wait_until(lock, wake_at);
            continue;
        }
        if (now_us < due_us) {
            lock.unlock();
            // Yielding lets a thread that woke this one on the same CPU (a
            // client's command that started the frame) finish its answer
            // rather than wait out the whole frame; the edges keep their
            // scheduled times either way.
            while (monotonic_us() < due_us && !line.stopping.load()) {
                std::this_thread::yield();
            }
            lock.lock();
            continue; // the frame may have been aborted meanwhile
        }
        play_frame(line, now_us);
        fire_watchdogs(line, now_us);
        send_keep_alives(line, now_us);
    }
}

} // namespace

Peer::~Peer() {
    if (fd >= 0) {
        close(fd);
    }
}

int64_t monotonic_us() {
    // The same clock as std::chrono::steady_clock, which the timing thread
    // sleeps on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void line_init(Line &line, const SensorConfig &sensor, int64_t tick_start) {
    line.sensor = sensor;
    line.rng = Rng{sensor.seed};
    line.drift = drift_initial(sensor.seed);
    if (tick_start >= 0) {
        line.tick_offset_us =
            static_cast<uint64_t>(tick_start) - static_cast<uint64_t>(monotonic_us());
    }
    for (unsigned gpio = 0; gpio < kGpioCount; ++gpio) {
        line.mode[gpio] = kModeInput;
    }
    line.level[sensor.gpio] = true; // pulled up
    int64_t now_us = monotonic_us();
    line.started_us = now_us;
    // A sensor fed from a GPIO is off until the pin drives it on.
    line.powered = sensor.power_gpio < 0;
    line.powered_since_us = now_us;
    line.unpowered_since_us = now_us;
    measure(line, now_us);
    for (int64_t &since : line.watchdog_since_us) {
        since = now_us;
    }
}

void line_start(Line &line) {
    line.timing_thread = std::thread(timing_loop, std::ref(line));
}

void line_stop(Line &line) {
    {
        std::lock_guard lock(line.mutex);
        line.stopping.store(true);
        line.wake.notify_all();
    }
    if (line.timing_thread.joinable()) {
        line.timing_thread.join();
    }
    std::lock_guard lock(line.mutex);
    for (NotifyHandle &handle : line.notify) {
        handle = NotifyHandle{};
    }
}

uint32_t line_tick(Line &line) {
    return tick_at(line, monotonic_us());
}

int line_set_mode(Line &line, unsigned gpio, unsigned mode) {
    if (gpio >= kGpioCount) {
        return kPiBadGpio;
    }
    if (mode > 7) {
        return kPiBadMode;
    }
    std::lock_guard lock(line.mutex);
    int64_t now_us = monotonic_us();
    uint32_t tick = report_tick(line, now_us);
    bool sensor = gpio == line.sensor.gpio;
    if (sensor && mode == kModeOutput) {
        abort_frame(line);
    }
    line.mode[gpio] = static_cast<uint8_t>(mode);
    settle(line, gpio, tick, now_us);
    if (sensor) {
        track_host(line, now_us, tick);
    } else if (static_cast<int>(gpio) == line.sensor.power_gpio) {
        track_power(line, now_us, tick);
    }
    return 0;
}

int line_get_mode(Line &line, unsigned gpio) {
    if (gpio >= kGpioCount) {
        return kPiBadGpio;
    }
    std::lock_guard lock(line.mutex);
    return line.mode[gpio];
}

int line_set_pull(Line &line, unsigned gpio, unsigned pud) {
    if (gpio >= kGpioCount) {
        return kPiBadGpio;
    }
    if (pud > kPullUp) {
        return kPiBadPud;
    }
    std::lock_guard lock(line.mutex);
    // The sensor's line has its own pull-up resistor; other inputs float to
    // where their pull puts them.
    if (gpio != line.sensor.gpio && line.mode[gpio] != kModeOutput &&
        (pud == kPullDown || pud == kPullUp)) {
        int64_t now_us = monotonic_us();
        settle(line, gpio, pud == kPullUp, report_tick(line, now_us), now_us);
    }
    return 0;
}

int line_read(Line &line, unsigned gpio) {
    if (gpio >= kGpioCount) {
        return kPiBadGpio;
    }
    std::lock_guard lock(line.mutex);
    return line.level[gpio];
}

int line_write(Line &line, unsigned gpio, unsigned level) {
    if (gpio >= kGpioCount) {
        return kPiBadGpio;
    }
    if (level > 1) {
        return kPiBadLevel;
    }
    std::lock_guard lock(line.mutex);
    int64_t now_us = monotonic_us();
    uint32_t tick = report_tick(line, now_us);
    bool sensor = gpio == line.sensor.gpio;
    if (sensor) {
        abort_frame(line);
    }
    line.mode[gpio] = kModeOutput;
    line.out_level[gpio] = level != 0;
    settle(line, gpio, tick, now_us);
    if (sensor) {
        track_host(line, now_us, tick);
    } else if (static_cast<int>(gpio) == line.sensor.power_gpio) {
        track_power(line, now_us, tick);
    }
    return 0;
}

uint32_t line_read_bank(Line &line, unsigned bank) {
    std::lock_guard lock(line.mutex);
    if (bank == 1) {
        return bank_levels(line, 0, kBankGpioCount);
    }
    return bank_levels(line, kBankGpioCount, kGpioCount - kBankGpioCount);
}

int line_set_watchdog(Line &line, unsigned gpio, unsigned timeout_ms) {
    if (gpio >= kBankGpioCount) {
        return kPiBadUserGpio;
    }
    if (timeout_ms > kMaxWatchdogMs) {
        return kPiBadWdogTimeout;
    }
    std::lock_guard lock(line.mutex);
    line.watchdog_ms[gpio] = static_cast<int>(timeout_ms);
    line.watchdog_since_us[gpio] = monotonic_us();
    line.wake.notify_all();
    return 0;
}

int notify_open(Line &line, const std::shared_ptr<Peer> &peer) {
    std::lock_guard lock(line.mutex);
    for (int handle = 0; handle < kNotifyHandleCount; ++handle) {
        if (!line.notify[handle].peer) {
            line.notify[handle] = NotifyHandle{};
            line.notify[handle].peer = peer;
            return handle;
        }
    }
    return kPiNoHandle;
}

int notify_watch(Line &line, unsigned handle, uint32_t bits) {
    std::lock_guard lock(line.mutex);
    if (handle >= kNotifyHandleCount || !line.notify[handle].peer) {
        return kPiBadHandle;
    }
    line.notify[handle].watched = bits;
    line.notify[handle].paused = false;
    if (!line.notify[handle].running) {
        line.notify[handle].running = true;
        line.notify[handle].last_report_us = monotonic_us();
        line.wake.notify_all(); // its keep-alive is due some day
    }
    return 0;
}

int notify_pause(Line &line, unsigned handle) {
    std::lock_guard lock(line.mutex);
    if (handle >= kNotifyHandleCount || !line.notify[handle].peer) {
        return kPiBadHandle;
    }
    line.notify[handle].paused = true;
    line.notify[handle].running = false;
    return 0;
}

int notify_close(Line &line, unsigned handle) {
    std::lock_guard lock(line.mutex);
    if (handle >= kNotifyHandleCount || !line.notify[handle].peer) {
        return kPiBadHandle;
    }
    line.notify[handle] = NotifyHandle{};
    return 0;
}

void notify_forget(Line &line, const Peer *peer) {
    std::lock_guard lock(line.mutex);
    for (NotifyHandle &handle : line.notify) {
        if (handle.peer.get() == peer) {
            handle = NotifyHandle{};
        }
    }
}
