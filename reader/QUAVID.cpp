// The sensor reader: start signal, timed wait, periodic scheduling, capture
// of the sensor's frame from the daemon's edge ticks, and its decoding.
//
// Threads meet here without locks. The daemon client's callback thread runs
// _cb (and from it the decoder and the reading callback); the reading thread
// (the caller of QUAVID_manual_read, or the periodic thread) sends start
// signals and reports time-outs. The flags that cross threads are atomics,
// and the reading record is published under a sequence counter so that no
// copy of it is ever torn.
//
// The callback thread can run far behind the daemon: edge reports queue up
// while the reading callback waits for a database, and are then handled
// seconds later. Whatever _cb decides about an edge is therefore decided by
// the edge's own tick, never by what the reading thread is doing by then.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "frame.h"

#include <pigpiod_if2.h>
#include <pthread.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace {

// The sensor takes a low pulse on its line as the request to measure. The
// DHT11 needs at least 18 ms; the DHT22 and like models answer after 1 ms,
// and a longer pulse only delays their answer.
constexpr double kStartLowDht11S = 0.018;
constexpr double kStartLowOtherS = 0.001;

// A frame takes about 5 ms to arrive; the reading thread looks for it after
// each 50 ms sleep and gives up after five, 250 ms after the start signal.
constexpr double kPollIntervalS = 0.05;
constexpr int kPollCount = 5;

// Periods from this length on get a wake-up signal this long before each
// reading: a sensor left alone for a long time answers its first start
// signal with stale values, so that answer is captured but not decoded.
constexpr int32_t kWakeUpPeriodS = 30;
constexpr double kWakeUpLeadS = 4.0;
constexpr uint32_t kWakeUpLeadUs = static_cast<uint32_t>(kWakeUpLeadS * 1e6 + 0.5);

// The answer to a start signal is the frame that opens within the wait for
// it (kPollCount polls of kPollIntervalS) after the line's release. The
// answer to a wake-up signal is recognised by the daemon tick of its opening
// edge: it falls within the window from just before the wake-up signal to
// its release plus this wait. Until the release is known the window reaches
// to the reading's own start signal, kWakeUpLeadUs later, whose answer
// therefore always opens after it.
constexpr uint32_t kAnswerWindowUs = static_cast<uint32_t>(kPollCount * kPollIntervalS * 1e6 + 0.5);

// Edges past the frame keep being counted up to here, never to overflow.
constexpr int32_t kBitCountCeiling = 1 << 30;

// The sensor needs this long from the end of one answer to its next start
// signal: the DHT11 measures for about 1 s after answering, the DHT22 and
// like models for about 2 s, and meanwhile ignore the line. Retries keep to
// it; the periodic schedule's own pace is the user's choice.
constexpr double kMinIntervalDht11S = 1.0;
constexpr double kMinIntervalOtherS = 2.0;

// A power cycle cuts the supply this long, long enough for the sensor (and
// a module's capacitor) to drain and a latched sensor to reset. After the
// supply comes on, at start or after a cycle, the first start signal waits
// this long: the datasheets want at least 1 s after power-up.
constexpr double kPowerOffS = 2.0;
constexpr double kPowerUpSettleS = 2.0;

constexpr int kNoPowerGpio = -1;
constexpr int kGpioMax = 31;

// How often QUAVID_cancel looks whether an edge call under way has ended.
constexpr double kDrainPollS = 0.001;

// The client library is handed a handle to the reader, never its address:
// it may still call _cb after callback_cancel (a call it has chosen but not
// yet begun), and no count kept inside the reader can see such a call
// coming. A handle names a slot of a static table, which is never freed, and
// the generation of the reader the slot held when the handle was made. The
// handle must fit a pointer of 32 bits.
constexpr unsigned kReaderSlotBits = 6;
static_assert(QUAVID_MAX_READERS == 1 << kReaderSlotBits);
constexpr uint32_t kSlotMask = QUAVID_MAX_READERS - 1;
constexpr uint32_t kMaxGeneration = (uint32_t{1} << (32 - kReaderSlotBits)) - 1;

} // namespace

struct QUAVID_reader {
    int32_t pi;
    int32_t gpio;
    int32_t model;
    int32_t interval;
    QUAVID_CB_t reading_callback;
    int32_t edge_callback_id;
    pthread_t *trigger_thread;

    // Edge capture: touched only by the callback thread after creation.
    bool frame_active;
    uint64_t shift_register;
    int32_t bit_count;

    std::atomic<bool> ready;
    std::atomic<bool> fresh_reading;

    // The current record, field by field. Writers (the decoder and the
    // time-out path, which can meet) make reading_seq odd for the length of
    // their stores; readers retry until they have seen an even, unchanged
    // counter around their loads.
    std::atomic<uint32_t> reading_seq;
    std::atomic<int32_t> reading_status;
    std::atomic<float> reading_temperature;
    std::atomic<float> reading_humidity;
    std::atomic<double> reading_timestamp;

    uint32_t prev_tick;
    // The frame being captured opened within a wake-up window (callback
    // thread only).
    bool frame_answers_wake_up;

    // The windows of the latest wake-up signals, written by the periodic
    // thread, read by _cb whenever a frame opens: the first tick in the high
    // 32 bits, the length in us in the low ones (0: no window). Kept for
    // kWakeUpWindowsKept signals, so that a callback thread that far behind
    // still knows the answers it has yet to handle.
    std::atomic<uint64_t> wake_up_windows[kWakeUpWindowsKept];
    uint32_t wake_up_windows_written; // by the periodic thread only

    // The first connection error met by the reading cycle, or 0.
    std::atomic<int> daemon_error;

    // Retries and power switching: set before reading starts, then read
    // and written by the reading thread only.
    int32_t retries;
    int32_t power_gpio; // kNoPowerGpio: the supply is not switched
    int32_t power_off_level;
    int32_t power_cycle_after;
    QUAVID_power_CB_t power_notice;
    int32_t failed_in_row;
    // Monotonic seconds from which the supply has settled; 0 (boot) while
    // it was never switched.
    double power_ready_at;

    // Where the reader is in the table of live readers.
    uint32_t slot;
    uint32_t generation;
};

namespace {

struct ReaderSlot {
    std::atomic<bool> claimed;
    // The generation of the reader the slot holds, or 0 while it holds none.
    std::atomic<uint32_t> live_generation;
    std::atomic<QUAVID_reader *> reader;
    // Calls of _cb under way on this slot, whatever reader they were meant
    // for; QUAVID_cancel waits for them.
    std::atomic<int> calls_in_flight;
    uint32_t last_generation; // by the claimer only
};

ReaderSlot reader_slots[QUAVID_MAX_READERS];

// Claims a free slot for `r` and gives the reader its place; false when every
// slot is taken.
bool claim_slot(QUAVID_reader *r) {
    for (uint32_t i = 0; i < QUAVID_MAX_READERS; ++i) {
        ReaderSlot &slot = reader_slots[i];
        bool free = false;
        if (!slot.claimed.compare_exchange_strong(free, true, std::memory_order_acquire))
            continue;
        slot.last_generation =
            slot.last_generation == kMaxGeneration ? 1 : slot.last_generation + 1;
        r->slot = i;
        r->generation = slot.last_generation;
        slot.reader.store(r, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void *edge_handle(const QUAVID_reader *r) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(r->generation) << kReaderSlotBits |
                                    r->slot);
}

// Field loads acquire and field stores release: a reader that sees any
// field of a write under way then also sees that writer's odd counter.
QUAVID_reading load_fields(const QUAVID_reader *r) {
    QUAVID_reading rec;
    rec.pi = r->pi;
    rec.gpio = r->gpio;
    rec.status = r->reading_status.load(std::memory_order_acquire);
    rec.temperature = r->reading_temperature.load(std::memory_order_acquire);
    rec.humidity = r->reading_humidity.load(std::memory_order_acquire);
    rec.timestamp = r->reading_timestamp.load(std::memory_order_acquire);
    return rec;
}

QUAVID_reading read_record(const QUAVID_reader *r) {
    for (;;) {
        uint32_t before = r->reading_seq.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        QUAVID_reading rec = load_fields(r);
        if (r->reading_seq.load(std::memory_order_relaxed) == before)
            return rec;
    }
}

// Applies `change` to the current record and returns the record as stored,
// which is the copy the reading callback receives.
template <typename Change> QUAVID_reading update_record(QUAVID_reader *r, Change change) {
    uint32_t seq = r->reading_seq.load(std::memory_order_relaxed);
    while ((seq & 1u) || !r->reading_seq.compare_exchange_weak(
                             seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
        seq = r->reading_seq.load(std::memory_order_relaxed);

    QUAVID_reading rec = load_fields(r);
    change(rec);
    r->reading_status.store(rec.status, std::memory_order_release);
    r->reading_temperature.store(rec.temperature, std::memory_order_release);
    r->reading_humidity.store(rec.humidity, std::memory_order_release);
    r->reading_timestamp.store(rec.timestamp, std::memory_order_release);
    r->reading_seq.store(seq + 2, std::memory_order_release);
    return rec;
}

// The periodic thread may be cancelled only here, while it sleeps between
// readings, so that a stop never interrupts a start signal, a wait or the
// reading callback (which may hold standard output or a database
// connection). A single reading's retries sleep here on the caller's
// thread, whose own cancel state is left as it was.
void sleep_cancellable(double seconds) {
    int before;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &before);
    pthread_testcancel();
    time_sleep(seconds);
    pthread_setcancelstate(before, nullptr);
}

// The schedule runs on the monotonic clock, which no change of the wall
// clock moves.
double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_until_cancellable(double at) {
    const double left = at - monotonic_now();
    if (left > 0)
        sleep_cancellable(left);
}

void stop_trigger_thread(QUAVID_reader *r) {
    if (r->trigger_thread) {
        stop_thread(r->trigger_thread);
        r->trigger_thread = nullptr;
    }
}

int32_t whole_seconds(float seconds) {
    if (std::isnan(seconds))
        return 0;
    if (seconds >= static_cast<float>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (seconds <= static_cast<float>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(seconds);
}

} // namespace

QUAVID_reader *QUAVID(int pi, int gpio, int model, QUAVID_CB_t callback) {
    QUAVID_reader *r = new (std::nothrow) QUAVID_reader{};
    if (!r)
        return nullptr;
    if (!claim_slot(r)) {
        delete r;
        return nullptr;
    }
    r->pi = pi;
    r->gpio = gpio;
    r->model = model;
    r->interval = 0;
    r->reading_callback = callback;
    r->edge_callback_id = -1;
    r->trigger_thread = nullptr;
    r->reading_status.store(READ_OK);
    r->reading_temperature.store(0.0f);
    r->reading_humidity.store(0.0f);
    r->reading_timestamp.store(0.0);
    r->retries = 0;
    r->power_gpio = kNoPowerGpio;
    r->power_ready_at = 0.0;

    set_mode(pi, static_cast<unsigned>(gpio), PI_INPUT);
    r->prev_tick = get_current_tick(pi) - kFrameGapUs;
    // Publishes the fields above to the callback thread, whose first
    // look at the slot in _cb reads this.
    reader_slots[r->slot].live_generation.store(r->generation, std::memory_order_seq_cst);
    r->edge_callback_id =
        callback_ex(pi, static_cast<unsigned>(gpio), RISING_EDGE, _cb, edge_handle(r));
    return r;
}

void *_edge_handle(QUAVID_reader *r) {
    return edge_handle(r);
}

// Notes a daemon call's result when it says the connection is gone: the
// daemon died or the network between went down, and no later call or edge
// will come through. Other failures (a bad GPIO, say) leave the connection
// usable and end up as time-outs.
static void note_daemon_result(QUAVID_reader *r, int result) {
    if (result == pigif_bad_send || result == pigif_bad_recv || result == pigif_unconnected_pi) {
        int none = 0;
        r->daemon_error.compare_exchange_strong(none, result);
    }
}

static double start_low_s(int model) {
    return model == MODEL_OTHER ? kStartLowOtherS : kStartLowDht11S;
}

static double start_low_s(const QUAVID_reader *r) {
    return start_low_s(r->model);
}

void _trigger(QUAVID_reader *r) {
    note_daemon_result(r, gpio_write(r->pi, static_cast<unsigned>(r->gpio), 0));
    time_sleep(start_low_s(r));
    note_daemon_result(r, set_mode(r->pi, static_cast<unsigned>(r->gpio), PI_INPUT));
}

int QUAVID_daemon_error(QUAVID_reader *r) {
    return r->daemon_error.load();
}

// One start signal and its wait; returns the status of the reading, which
// has been delivered (or is being, on the callback thread).
static int32_t read_once(QUAVID_reader *r) {
    r->fresh_reading.store(false);
    _trigger(r);
    const double signal_end = time_time();

    for (int poll = 0; poll < kPollCount; ++poll) {
        time_sleep(kPollIntervalS);
        if (r->fresh_reading.load())
            return read_record(r).status; // stored before the flag was raised
    }

    QUAVID_reading rec = update_record(r, [&](QUAVID_reading &cur) {
        cur.status = READ_TIMEOUT;
        cur.timestamp = signal_end;
    });
    r->ready.store(true);
    if (r->reading_callback)
        r->reading_callback(rec);
    return READ_TIMEOUT;
}

static double min_interval_s(int model) {
    return model == MODEL_DHT11 ? kMinIntervalDht11S : kMinIntervalOtherS;
}

static double min_interval_s(const QUAVID_reader *r) {
    return min_interval_s(r->model);
}

// From the start signal to the end of the wait for a reading that times out.
static double longest_reading_s(int model) {
    return start_low_s(model) + kPollCount * kPollIntervalS;
}

static double longest_reading_s(const QUAVID_reader *r) {
    return longest_reading_s(r->model);
}

static bool supply_settled(const QUAVID_reader *r) {
    return monotonic_now() >= r->power_ready_at;
}

static int power_on_level(const QUAVID_reader *r) {
    return r->power_off_level ? 0 : 1;
}

static void power_cycle(QUAVID_reader *r) {
    const unsigned pin = static_cast<unsigned>(r->power_gpio);
    note_daemon_result(r, gpio_write(r->pi, pin, static_cast<unsigned>(r->power_off_level)));
    // Not a point where the periodic thread can be stopped: a stop waits
    // for the supply to come back rather than leave the sensor unpowered.
    time_sleep(kPowerOffS);
    note_daemon_result(r, gpio_write(r->pi, pin, static_cast<unsigned>(power_on_level(r))));
    r->power_ready_at = monotonic_now() + kPowerUpSettleS;
    const int failed = r->failed_in_row;
    r->failed_in_row = 0;
    if (r->power_notice)
        r->power_notice(r->power_gpio, failed);
}

// Counts a failed reading toward a power cycle, and makes the cycle once
// the count is reached.
static void count_outcome(QUAVID_reader *r, int32_t status) {
    if (r->power_gpio == kNoPowerGpio)
        return;
    if (status == READ_OK) {
        r->failed_in_row = 0;
        return;
    }
    if (++r->failed_in_row >= r->power_cycle_after)
        power_cycle(r);
}

// Takes a reading and, while they fail, up to `retries` more, each the
// sensor's minimum interval after the end of the one before and not before
// the supply has settled. `next_signal_at` is set to the next scheduled
// start signal, `until_next_signal_s` after the end of the first reading;
// a retry is made only if, timing out, it would still end the minimum
// interval before that. Returns the number of readings taken.
static int read_series(QUAVID_reader *r, double until_next_signal_s, double &next_signal_at) {
    int32_t status = read_once(r);
    double last_end = monotonic_now();
    next_signal_at = last_end + until_next_signal_s;
    count_outcome(r, status);
    int taken = 1;
    for (int retry = 0; retry < r->retries && status != READ_OK; ++retry) {
        const double at = std::max(last_end + min_interval_s(r), r->power_ready_at);
        if (at + longest_reading_s(r) + min_interval_s(r) > next_signal_at)
            break;
        sleep_until_cancellable(at);
        status = read_once(r);
        last_end = monotonic_now();
        count_outcome(r, status);
        ++taken;
    }
    return taken;
}

double QUAVID_longest_series_s(int model, int retries, int power_cycle_after) {
    const int attempts = 1 + std::max(retries, 0);
    const int gaps = attempts - 1;
    double total_s = attempts * longest_reading_s(model) + gaps * min_interval_s(model);
    if (power_cycle_after > 0) {
        // A cycle after an attempt holds the supply off and then lets it
        // settle; the next attempt waits for whichever of that and the
        // sensor's interval ends later. One after the last attempt only
        // holds the supply off before the series returns. Failures of the
        // series before count too, so a cycle may come after any attempt.
        const int cycles = (attempts + power_cycle_after - 1) / power_cycle_after;
        const int cycled_gaps = std::min(cycles, gaps);
        total_s += kPowerUpSettleS +
                   cycled_gaps * (std::max(min_interval_s(model), kPowerOffS + kPowerUpSettleS) -
                                  min_interval_s(model)) +
                   (cycles > cycled_gaps ? kPowerOffS : 0);
    }
    return total_s;
}

int QUAVID_manual_read(QUAVID_reader *r) {
    sleep_until_cancellable(r->power_ready_at);
    double no_next_signal;
    return read_series(r, INFINITY, no_next_signal);
}

namespace {

void store_wake_up_window(QUAVID_reader *r, uint32_t index, uint32_t first_tick,
                          uint32_t length_us) {
    r->wake_up_windows[index % kWakeUpWindowsKept].store(
        static_cast<uint64_t>(first_tick) << 32 | length_us, std::memory_order_release);
}

// Whether a frame opening at `tick` is the answer to a wake-up signal.
bool answers_wake_up(const QUAVID_reader *r, uint32_t tick) {
    for (const std::atomic<uint64_t> &window : r->wake_up_windows) {
        const uint64_t w = window.load(std::memory_order_acquire);
        if (tick - static_cast<uint32_t>(w >> 32) < static_cast<uint32_t>(w))
            return true;
    }
    return false;
}

// The wake-up signal: a start signal whose answer is captured and not
// decoded. Its window is open before the line goes low, since the callback
// thread may see the answer's first edge before the release is confirmed.
void wake_up(QUAVID_reader *r) {
    const uint32_t before = get_current_tick(r->pi);
    _note_wake_up(r, before, kWakeUpLeadUs);
    _trigger(r);
    const uint32_t released_by = get_current_tick(r->pi);
    const uint64_t reach_us = uint64_t{released_by - before} + kAnswerWindowUs;
    store_wake_up_window(r, r->wake_up_windows_written - 1, before,
                         static_cast<uint32_t>(std::min<uint64_t>(reach_us, kWakeUpLeadUs)));
}

} // namespace

void _note_wake_up(QUAVID_reader *r, uint32_t first_tick, uint32_t length_us) {
    store_wake_up_window(r, r->wake_up_windows_written++, first_tick, length_us);
}

void *pthTriggerThread(void *arg) {
    QUAVID_reader *r = static_cast<QUAVID_reader *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);

    // The period, one second or more, is fixed for the thread's life; a new
    // one needs a new thread.
    const int32_t period = r->interval;

    // The next start signal after a reading is the wake-up signal, where the
    // period has one, else the next reading; the time the reading took adds
    // to the period. Retries and power cycles only use up the time until
    // then, and a signal that comes while the supply settles is skipped, so
    // the schedule never moves.
    const bool has_wake_up = period >= kWakeUpPeriodS;
    const double until_next_signal_s = has_wake_up ? period - kWakeUpLeadS : period;
    double next_signal_at = monotonic_now() + until_next_signal_s;
    for (;;) {
        sleep_until_cancellable(next_signal_at);
        if (has_wake_up) {
            if (supply_settled(r))
                wake_up(r);
            sleep_cancellable(kWakeUpLeadS);
        }
        if (supply_settled(r))
            read_series(r, until_next_signal_s, next_signal_at);
        else
            next_signal_at = monotonic_now() + until_next_signal_s;
    }
    return nullptr;
}

void QUAVID_retries(QUAVID_reader *r, int retries) {
    r->retries = std::max(retries, 0);
}

int QUAVID_power(QUAVID_reader *r, int power_gpio, int off_level, int cycle_after,
                 QUAVID_power_CB_t notice) {
    if (power_gpio < 0 || power_gpio > kGpioMax || power_gpio == r->gpio ||
        (off_level != 0 && off_level != 1) || cycle_after < 1)
        return -1;
    r->power_gpio = power_gpio;
    r->power_off_level = off_level;
    r->power_cycle_after = cycle_after;
    r->power_notice = notice;
    r->failed_in_row = 0;

    const unsigned pin = static_cast<unsigned>(power_gpio);
    const int mode = get_mode(r->pi, pin);
    note_daemon_result(r, mode);
    const bool driving_on = mode == PI_OUTPUT && gpio_read(r->pi, pin) == power_on_level(r);
    if (!driving_on) {
        // Writing a level makes the pin an output driving it.
        note_daemon_result(r, gpio_write(r->pi, pin, static_cast<unsigned>(power_on_level(r))));
        r->power_ready_at = monotonic_now() + kPowerUpSettleS;
    }
    return 0;
}

void QUAVID_auto_read(QUAVID_reader *r, float seconds) {
    const int32_t period = whole_seconds(seconds);
    if (period == r->interval && r->trigger_thread)
        return; // already running with this period: one thread per reader
    stop_trigger_thread(r);
    r->interval = period;
    if (period >= 1)
        r->trigger_thread = start_thread(pthTriggerThread, r);
}

int QUAVID_ready(QUAVID_reader *r) {
    return r->ready.load() ? 1 : 0;
}

QUAVID_reading QUAVID_data(QUAVID_reader *r) {
    r->ready.store(false);
    return read_record(r);
}

void QUAVID_cancel(QUAVID_reader *r) {
    if (!r)
        return;
    stop_trigger_thread(r);
    if (r->edge_callback_id >= 0) {
        callback_cancel(static_cast<unsigned>(r->edge_callback_id));
        r->edge_callback_id = -1;
    }
    // From here on a call of _cb finds the slot dead, unless it has already
    // looked; such a call has raised the count before looking, and is waited
    // for.
    ReaderSlot &slot = reader_slots[r->slot];
    slot.live_generation.store(0, std::memory_order_seq_cst);
    while (slot.calls_in_flight.load(std::memory_order_seq_cst) != 0)
        time_sleep(kDrainPollS);
    slot.reader.store(nullptr, std::memory_order_relaxed);
    delete r;
    slot.claimed.store(false, std::memory_order_release);
}

namespace {

void capture_edge(QUAVID_reader *r, uint32_t tick) {
    // Unsigned, so that a gap across the tick counter's wrap is measured
    // right and a quiet line of more than 2^31 us (a reading an hour) still
    // opens a frame.
    const uint32_t gap = tick - r->prev_tick;
    r->prev_tick = tick;

    if (gap > kFrameGapUs) {
        r->frame_active = true;
        r->bit_count = kEdgesBeforeFirstBit;
        r->shift_register = 0;
        r->frame_answers_wake_up = answers_wake_up(r, tick);
    } else if (r->frame_active && r->bit_count < kBitCountCeiling && ++r->bit_count > 0) {
        r->shift_register <<= 1;
        switch (frame_gap_bit(gap)) {
        case FRAME_GAP_BIT1:
            r->shift_register |= 1;
            break;
        case FRAME_GAP_BIT0:
            break;
        case FRAME_GAP_NOT_A_BIT:
            r->frame_active = false; // noise or a lost edge
            break;
        }
        if (r->frame_active && r->bit_count == kFrameBits && !r->frame_answers_wake_up)
            _decode_dhtxx(r);
    }
}

} // namespace

void _cb(int, unsigned, unsigned, uint32_t tick, void *handle) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    ReaderSlot &slot = reader_slots[h & kSlotMask];
    const uint32_t generation = static_cast<uint32_t>(h >> kReaderSlotBits);

    slot.calls_in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (slot.live_generation.load(std::memory_order_seq_cst) == generation)
        capture_edge(slot.reader.load(std::memory_order_relaxed), tick);
    slot.calls_in_flight.fetch_sub(1, std::memory_order_release);
}

void _decode_dhtxx(QUAVID_reader *r) {
    const double decoded_at = time_time();
    const FrameValues value = frame_decode(r->shift_register, r->model);
    const int32_t status = value.status;

    QUAVID_reading rec = update_record(r, [&](QUAVID_reading &cur) {
        cur.timestamp = decoded_at;
        cur.status = status;
        if (status == READ_OK) {
            cur.temperature = value.temperature;
            cur.humidity = value.humidity;
        }
    });
    // Raised after the record is stored, which a waiting reading thread then
    // finds complete; the callback comes last.
    r->ready.store(true);
    r->fresh_reading.store(true);
    if (r->reading_callback)
        r->reading_callback(rec);
}

uint64_t _frame_bits(const QUAVID_reader *r) {
    return r->shift_register;
}
