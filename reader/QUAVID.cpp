// The sensor reader: the object, its record and its schedule (start
// signals, the wait for an answer, retries, power cycling, wake-up signals
// and the periodic thread). The pin itself is reached through one of the
// paths behind pin.h.
//
// Threads meet here without locks. On the daemon path the client's callback
// thread runs _cb (and from it the reading callback); on the chip path the
// reading thread decodes the answer after its wait and calls the callback
// itself. The reading thread (the caller of QUAVID_manual_read, or the
// periodic thread) sends start signals and reports time-outs. The flags that
// cross threads are atomics, and the reading record is published under a
// sequence counter so that no copy of it is ever torn.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "frame.h"
#include "pin.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace {

// The sensor takes a low pulse on its line as the request to measure. The
// DHT11 needs at least 18 ms; the DHT22 and like models answer after 1 ms,
// and a longer pulse only delays their answer.
constexpr double kStartLowDht11S = 0.018;
constexpr double kStartLowOtherS = 0.001;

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
    int32_t pi; // -1 on the chip path
    int32_t gpio;
    int32_t model;
    int32_t interval;
    QUAVID_CB_t reading_callback;
    Pin *pin;
    bool trigger_running;
    pthread_t trigger_thread;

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
    std::string error; // why the latest QUAVID_power failed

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
    pin_sleep(seconds);
    pthread_setcancelstate(before, nullptr);
}

// The schedule runs on the monotonic clock, which no change of the wall
// clock moves.
double monotonic_now() {
    return static_cast<double>(pin_monotonic_ns()) * 1e-9;
}

void sleep_until_cancellable(double at) {
    const double left = at - monotonic_now();
    if (left > 0)
        sleep_cancellable(left);
}

void stop_trigger_thread(QUAVID_reader *r) {
    if (r->trigger_running) {
        pthread_cancel(r->trigger_thread);
        pthread_join(r->trigger_thread, nullptr);
        r->trigger_running = false;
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

// A reader around an open pin, or none (and the pin closed).
QUAVID_reader *new_reader(int pi, int gpio, int model, QUAVID_CB_t callback, Pin *pin) {
    QUAVID_reader *r = new (std::nothrow) QUAVID_reader{};
    if (r && !claim_slot(r)) {
        delete r;
        r = nullptr;
    }
    if (!r) {
        pin->ops->close(pin);
        return nullptr;
    }
    r->pi = pi;
    r->gpio = gpio;
    r->model = model;
    r->reading_callback = callback;
    r->pin = pin;
    r->reading_status.store(READ_OK);
    r->reading_temperature.store(0.0f);
    r->reading_humidity.store(0.0f);
    r->reading_timestamp.store(0.0);
    r->power_gpio = kNoPowerGpio;
    // Publishes the fields above to the callback thread, whose first
    // look at the slot in _cb reads this.
    reader_slots[r->slot].live_generation.store(r->generation, std::memory_order_seq_cst);
    return r;
}

void copy_message(const std::string &text, char *message, size_t message_size) {
    if (message && message_size)
        snprintf(message, message_size, "%s", text.c_str());
}

// Decodes an answer into the record and delivers it.
void deliver(QUAVID_reader *r, const PinAnswer &answer) {
    const FrameValues value = frame_decode(answer.bits, r->model);
    QUAVID_reading rec = update_record(r, [&](QUAVID_reading &cur) {
        cur.timestamp = answer.answer_wall_s;
        cur.status = value.status;
        if (value.status == READ_OK) {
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

} // namespace

QUAVID_reader *QUAVID(int pi, int gpio, int model, QUAVID_CB_t callback) {
    Pin *pin = pin_pigpio_open(pi, gpio);
    if (!pin)
        return nullptr;
    QUAVID_reader *r = new_reader(pi, gpio, model, callback, pin);
    if (r)
        pin_pigpio_listen(pin, edge_handle(r));
    return r;
}

QUAVID_reader *QUAVID_chip(const char *chip, int line, int model, QUAVID_CB_t callback,
                           char *message, size_t message_size) {
    std::string error;
    Pin *pin = pin_chip_open(chip, line, error);
    if (!pin) {
        copy_message(error, message, message_size);
        return nullptr;
    }
    QUAVID_reader *r = new_reader(-1, line, model, callback, pin);
    if (!r)
        copy_message("out of memory", message, message_size);
    return r;
}

void *_edge_handle(QUAVID_reader *r) {
    return edge_handle(r);
}

static double start_low_s(const QUAVID_reader *r) {
    return r->model == MODEL_OTHER ? kStartLowOtherS : kStartLowDht11S;
}

int QUAVID_daemon_error(QUAVID_reader *r) {
    return r->pin->ops->lost(r->pin);
}

// One start signal and its wait; returns the status of the reading, which
// has been delivered (or is being, on the callback thread).
static int32_t read_once(QUAVID_reader *r) {
    r->fresh_reading.store(false);
    const double signal_end = r->pin->ops->start_signal(r->pin, start_low_s(r), false);

    for (int poll = 0; poll < kPollCount; ++poll) {
        pin_sleep(kPollIntervalS);
        PinAnswer answer;
        if (r->pin->ops->answer(r->pin, &answer))
            deliver(r, answer);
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

static double min_interval_s(const QUAVID_reader *r) {
    return r->model == MODEL_DHT11 ? kMinIntervalDht11S : kMinIntervalOtherS;
}

// From the start signal to the end of the wait for a reading that times out.
static double longest_reading_s(const QUAVID_reader *r) {
    return start_low_s(r) + kPollCount * kPollIntervalS;
}

static bool supply_settled(const QUAVID_reader *r) {
    return monotonic_now() >= r->power_ready_at;
}

static int power_on_level(const QUAVID_reader *r) {
    return r->power_off_level ? 0 : 1;
}

static void power_cycle(QUAVID_reader *r) {
    r->pin->ops->power_write(r->pin, r->power_off_level);
    // Not a point where the periodic thread can be stopped: a stop waits
    // for the supply to come back rather than leave the sensor unpowered.
    pin_sleep(kPowerOffS);
    r->pin->ops->power_write(r->pin, power_on_level(r));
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

int QUAVID_manual_read(QUAVID_reader *r) {
    sleep_until_cancellable(r->power_ready_at);
    double no_next_signal;
    return read_series(r, INFINITY, no_next_signal);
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
                r->pin->ops->start_signal(r->pin, start_low_s(r), true);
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
    r->error.clear();
    if (power_gpio < 0 || power_gpio > kGpioMax || power_gpio == r->gpio ||
        (off_level != 0 && off_level != 1) || cycle_after < 1)
        return -1;
    const int on_level = off_level ? 0 : 1;
    const int was_on = r->pin->ops->power_claim(r->pin, power_gpio, on_level, r->error);
    if (was_on < 0)
        return -1;
    r->power_gpio = power_gpio;
    r->power_off_level = off_level;
    r->power_cycle_after = cycle_after;
    r->power_notice = notice;
    r->failed_in_row = 0;
    if (!was_on)
        r->power_ready_at = monotonic_now() + kPowerUpSettleS;
    return 0;
}

const char *QUAVID_error(const QUAVID_reader *r) {
    return r->error.c_str();
}

void QUAVID_auto_read(QUAVID_reader *r, float seconds) {
    const int32_t period = whole_seconds(seconds);
    if (period == r->interval && r->trigger_running)
        return; // already running with this period: one thread per reader
    stop_trigger_thread(r);
    r->interval = period;
    if (period >= 1)
        r->trigger_running = pthread_create(&r->trigger_thread, nullptr, pthTriggerThread, r) == 0;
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
    // From here on a call of _cb finds the slot dead, unless it has already
    // looked; such a call has raised the count before looking, and is waited
    // for. Only then may the pin's capture go.
    ReaderSlot &slot = reader_slots[r->slot];
    slot.live_generation.store(0, std::memory_order_seq_cst);
    while (slot.calls_in_flight.load(std::memory_order_seq_cst) != 0)
        pin_sleep(kDrainPollS);
    r->pin->ops->close(r->pin);
    slot.reader.store(nullptr, std::memory_order_relaxed);
    delete r;
    slot.claimed.store(false, std::memory_order_release);
}

void _cb(int, unsigned, unsigned, uint32_t tick, void *handle) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    ReaderSlot &slot = reader_slots[h & kSlotMask];
    const uint32_t generation = static_cast<uint32_t>(h >> kReaderSlotBits);

    slot.calls_in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (slot.live_generation.load(std::memory_order_seq_cst) == generation) {
        QUAVID_reader *r = slot.reader.load(std::memory_order_relaxed);
        PinAnswer answer;
        if (pin_pigpio_edge(r->pin, tick, &answer))
            deliver(r, answer);
    }
    slot.calls_in_flight.fetch_sub(1, std::memory_order_release);
}

uint64_t _frame_bits(const QUAVID_reader *r) {
    return pin_pigpio_frame_bits(r->pin);
}

void _note_wake_up(QUAVID_reader *r, uint32_t first_tick, uint32_t length_us) {
    pin_pigpio_note_wake_up(r->pin, first_tick, length_us);
}

double pin_wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t pin_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void pin_sleep(double seconds) {
    if (!(seconds > 0))
        return;
    timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
