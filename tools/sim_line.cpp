/*
 * Simulates a set of GPIO lines with one sensor attached and sends level changes to clients as
 * fixed-size reports over sockets. Calls that drive a line lock the mutex, update mode or output
 * level, then let settle work out the real level and report a change. When the host has held the
 * sensor's line low and lets go, track_host has start_signal turn the next answer into a frame of
 * timed edges. The timing thread plays those edges and fires watchdogs, sharing all state in Line
 * under the same mutex. Call line_init before line_start, and line_stop before the Line goes away.
 */
#include "sim_line.h"

#include "sim_log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Sleeping overshoots by tens of microseconds, more on a loaded machine, so
// the timing thread sleeps until this close to an edge and spins the rest.
constexpr int64_t kSpinBeforeEdgeUs = 200;
constexpr int kMaxWatchdogMs = 60000;
constexpr uint16_t kNotifyFlagWatchdog = 1 << 5; // low 5 bits: the GPIO
// Two bytes each for sequence number and flags, four each for tick and levels, all little-endian.
constexpr size_t kReportBytes = 12;
constexpr unsigned kPullDown = 1;
constexpr unsigned kPullUp = 2;

// The sum is taken modulo 2^64 and cut to 32 bits, so ticks wrap to 0 about every 71.6 minutes.
// Compare ticks by unsigned subtraction, not by size.
uint32_t tick_at(const Line &line, int64_t mono_us) {
    return static_cast<uint32_t>(static_cast<uint64_t>(mono_us) + line.tick_offset_us);
}

// Bit i is GPIO first + i, so count must not exceed 32. The caller holds the mutex.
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
    uint8_t report[kReportBytes];
    // Counted per handle, and only when a report is built: changes skipped by the watch mask or a
    // pause leave no gap in the numbers.
    put_le16(report, handle.seqno++);
    put_le16(report + 2, flags);
    put_le32(report + 4, tick);
    put_le32(report + 8, levels);
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the whole process.
    ssize_t sent = send(handle.peer->fd, report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof report)) {
        handle.peer->broken.store(true);
        // Only shut down here, not closed: the descriptor belongs to Peer, and its number must not
        // be reused while others still hold that Peer.
        shutdown(handle.peer->fd, SHUT_RDWR);
        log_event("client", "broken fd=%d", handle.peer->fd);
    }
}

// Needs the mutex held and line.level already updated, because the levels sent are read from it
// here.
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
    // No change means no report and no watchdog restart, so writing the same level again goes
    // unnoticed.
    if (level == line.level[gpio]) {
        return;
    }
    // Stored before report runs, which would otherwise send the old level.
    line.level[gpio] = level;
    if (gpio < kBankGpioCount) {
        line.watchdog_since_us[gpio] = now_us;
    }
    report(line, gpio, 0, tick);
}

// For callers that bring no new input level: a plain input keeps the level it has.
void settle(Line &line, unsigned gpio, uint32_t tick, int64_t now_us) {
    settle(line, gpio, line.level[gpio], tick, now_us);
}

std::string hex_bytes(const uint8_t bytes[5]) {
    // Five pairs of digits, four commas and the terminator take 15 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%02X,%02X,%02X,%02X,%02X", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4]);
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

// The host held the sensor's line low and has let it go: a start signal.
void start_signal(Line &line, int64_t now_us, uint32_t tick) {
    int64_t low_us = now_us - line.host_low_since_us;
    const Answer *answer = nullptr;
    // A low that is too short does not use up an answer.
    if (low_us >= line.sensor.min_low_us && !line.sensor.answers.empty()) {
        size_t last = line.sensor.answers.size() - 1;
        // Answers go out in order and the last one repeats: with three, successive starts use
        // index 0, 1, 2, 2, 2.
        answer = &line.sensor.answers[std::min(line.next_answer, last)];
        line.next_answer = std::min(line.next_answer + 1, last);
    }
    std::string outcome = low_us < line.sensor.min_low_us ? "short" : "none";
    if (answer != nullptr && answer->kind != AnswerKind::None) {
        outcome = answer->text;
        uint8_t bytes[5] = {};
        if (answer_has_bytes(answer->kind)) {
            answer_bytes(*answer, line.drift, bytes);
            outcome += " bytes=" + hex_bytes(bytes);
        }
        std::vector<Pulse> pulses =
            build_pulses(*answer, bytes, line.sensor.default_jitter_us, line.rng);

        Frame &frame = line.frame;
        frame = Frame{};
        int64_t at_us = 0;
        // Turns pulse lengths into times counted from the release. Pulses of 30 high, 80 low, then
        // 80 high, 50 low give low at 30, high at 110, low at 190, high at 240. Each pulse ends
        // high, so a complete frame leaves the line released.
        for (const Pulse &pulse : pulses) {
            at_us += pulse.high_us;
            frame.changes.push_back({at_us, false});
            at_us += pulse.low_us;
            frame.changes.push_back({at_us, true});
        }
        frame.active = !frame.changes.empty();
        frame.release_us = now_us;
        frame.release_tick = tick;
        // The host's release is itself the first rising edge, so counting starts at one.
        frame.rising_edges = 1;
        frame.last_rise_tick = tick;
        // The timing thread may be asleep with no deadline, or a later one, and has to work out
        // its wait again.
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
        // Only the first low sets the time; writing low again while already low does not shorten
        // the measured duration.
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
    // A negative value means the host is not holding the line low.
    line.host_low_since_us = -1;
}

// Returns an absolute monotonic time, or INT64_MAX when no frame is active and no watchdog is set.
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
    return due;
}

// Plays every change already due, so a late wake-up catches up in one call without losing edges.
void play_frame(Line &line, int64_t now_us) {
    Frame &frame = line.frame;
    unsigned gpio = line.sensor.gpio;
    while (frame.active &&
           frame.release_us + frame.changes[frame.next].after_release_us <= now_us) {
        const FrameChange &change = frame.changes[frame.next++];
        // Ticks are the exact scheduled ones even when the thread runs late.
        uint32_t tick = frame.release_tick + static_cast<uint32_t>(change.after_release_us);
        line.sensor_pulls_low = !change.level;
        // Passes the scheduled time, not now_us, so a watchdog on this line also counts from the
        // exact edge.
        settle(line, gpio, tick, frame.release_us + change.after_release_us);
        if (change.level) {
            ++frame.rising_edges;
            frame.last_rise_tick = tick;
        }
        if (frame.next == frame.changes.size()) {
            // Cleared as soon as the list runs out, since the loop condition and next_due_us index
            // changes[next] whenever the frame is active.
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
            // GPIO 4 sends flags 32 | 4 = 36. The levels are sent unchanged, as no edge took
            // place.
            report(line, gpio, static_cast<uint16_t>(kNotifyFlagWatchdog | gpio),
                   tick_at(line, now_us));
            // Restarting from now repeats the report after each further quiet timeout, and a late
            // thread sends one report rather than one per missed period.
            line.watchdog_since_us[gpio] = now_us;
        }
    }
}

// Holds the mutex except while waiting or spinning. After either it starts over from next_due_us,
// so spurious wake-ups and changed deadlines need no special handling.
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
            // With an edge due at 1000500 and the time now 1000000, it sleeps until 1000300 and
            // spins the last 200 microseconds.
            auto wake_at = std::chrono::steady_clock::time_point(
                std::chrono::microseconds(due_us - kSpinBeforeEdgeUs));
            line.wake.wait_until(lock, wake_at);
            continue;
        }
        if (now_us < due_us) {
            // Spinning with the mutex held would block every call from the host until the edge.
            lock.unlock();
            while (monotonic_us() < due_us && !line.stopping.load()) {
            }
            lock.lock();
            continue; // the frame may have been aborted meanwhile
        }
        // Edges go first so that the watchdog check sees the restart times they set.
        play_frame(line, now_us);
        fire_watchdogs(line, now_us);
    }
}

} // namespace

// Notify handles share ownership of the Peer, so the socket stays open until the last of them lets
// go.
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

// Takes no lock, so it must finish before the timing thread starts. sensor.gpio is used as an
// index and must be below kGpioCount.
void line_init(Line &line, const SensorConfig &sensor, int64_t tick_start) {
    line.sensor = sensor;
    line.rng = Rng{sensor.seed};
    line.drift = drift_initial(sensor.seed);
    // A negative start leaves the offset as it is. A start of 4294967000 makes the tick wrap to 0
    // after 296 microseconds, handy for trying out wraparound.
    if (tick_start >= 0) {
        line.tick_offset_us =
            static_cast<uint64_t>(tick_start) - static_cast<uint64_t>(monotonic_us());
    }
    for (unsigned gpio = 0; gpio < kGpioCount; ++gpio) {
        line.mode[gpio] = kModeInput;
    }
    line.level[sensor.gpio] = true; // pulled up
    int64_t now_us = monotonic_us();
    for (int64_t &since : line.watchdog_since_us) {
        since = now_us;
    }
}

// The thread keeps a reference, so the Line must stay at the same address until line_stop has
// joined it.
void line_start(Line &line) {
    line.timing_thread = std::thread(timing_loop, std::ref(line));
}

void line_stop(Line &line) {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check and its wait. The lock ends with this block, because the thread needs the mutex to
        // leave its wait and be joined.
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
    uint32_t tick = tick_at(line, now_us);
    bool sensor = gpio == line.sensor.gpio;
    // Only switching to output cancels a frame; setting an input mode again lets it play on.
    if (sensor && mode == kModeOutput) {
        abort_frame(line);
    }
    line.mode[gpio] = static_cast<uint8_t>(mode);
    // Settled before track_host, so the rise of a release is reported before the start signal is
    // handled, with the same tick. Switching to output drives the level last written.
    settle(line, gpio, tick, now_us);
    if (sensor) {
        track_host(line, now_us, tick);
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
        // The pull is applied once and not stored: setting it on an output has no effect, even
        // after that line becomes an input.
        int64_t now_us = monotonic_us();
        settle(line, gpio, pud == kPullUp, tick_at(line, now_us), now_us);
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
    uint32_t tick = tick_at(line, now_us);
    bool sensor = gpio == line.sensor.gpio;
    // Either level cancels the frame, since a write also makes the line an output.
    if (sensor) {
        abort_frame(line);
    }
    line.mode[gpio] = kModeOutput;
    line.out_level[gpio] = level != 0;
    settle(line, gpio, tick, now_us);
    if (sensor) {
        track_host(line, now_us, tick);
    }
    return 0;
}

uint32_t line_read_bank(Line &line, unsigned bank) {
    std::lock_guard lock(line.mutex);
    if (bank == 1) {
        return bank_levels(line, 0, kBankGpioCount);
    }
    // Any bank other than 1 reads the GPIOs from kBankGpioCount up, with the first of them in bit
    // 0.
    return bank_levels(line, kBankGpioCount, kGpioCount - kBankGpioCount);
}

// A timeout of 0 turns the watchdog off; setting any value restarts its count.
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

// Hands out the lowest free slot. A null peer marks a slot as free, so the peer passed in must not
// be null.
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
    // Replaces the earlier mask rather than adding to it, and also ends a pause. Current levels
    // are not sent; the client hears of the next change.
    line.notify[handle].watched = bits;
    line.notify[handle].paused = false;
    return 0;
}

int notify_pause(Line &line, unsigned handle) {
    std::lock_guard lock(line.mutex);
    if (handle >= kNotifyHandleCount || !line.notify[handle].peer) {
        return kPiBadHandle;
    }
    line.notify[handle].paused = true;
    return 0;
}

int notify_close(Line &line, unsigned handle) {
    std::lock_guard lock(line.mutex);
    if (handle >= kNotifyHandleCount || !line.notify[handle].peer) {
        return kPiBadHandle;
    }
    // Drops this handle's share of the Peer and frees the slot for notify_open.
    line.notify[handle] = NotifyHandle{};
    return 0;
}

// Frees every handle the peer opened, matching by address without reading through the pointer.
void notify_forget(Line &line, const Peer *peer) {
    std::lock_guard lock(line.mutex);
    for (NotifyHandle &handle : line.notify) {
        if (handle.peer.get() == peer) {
            handle = NotifyHandle{};
        }
    }
}
