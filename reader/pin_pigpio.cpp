// The daemon path: the sensor's pin through the pigpio daemon's client
// library, loaded at run time, and the capture of the sensor's frame from
// the daemon's rising-edge ticks.
//
// The callback thread can run far behind the daemon: edge reports queue up
// while the reading callback waits for a database, and are then handled
// seconds later. Whatever the capture decides about an edge is therefore
// decided by the edge's own tick, never by what the reading thread is doing
// by then; a frame's time, too, comes from its tick.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "frame.h"
#include "pigpio_client.h"
#include "pin.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace {

// Edges past the frame keep being counted up to here, never to overflow.
constexpr int32_t kBitCountCeiling = 1 << 30;

constexpr double kUsPerS = 1e6;

// The answer to a wake-up signal is recognised by the daemon tick of its
// opening edge: it falls within the window from just before the wake-up
// signal to its release plus the reading thread's wait for an answer. Until
// the release is known the window reaches to the reading's own start
// signal, whose answer therefore always opens after it.
constexpr uint32_t kAnswerWindowUs =
    static_cast<uint32_t>(kPollCount * kPollIntervalS * kUsPerS + 0.5);
constexpr uint32_t kWakeUpReachUs = static_cast<uint32_t>(kWakeUpLeadS * kUsPerS + 0.5);

std::once_flag clientLoaded;
PigpioClient client;
const PigpioClient *loadedClient = nullptr;
std::string loadError;

// Resolved through the process's global scope, not the library's handle,
// so that a program (a test that delays every edge call) may put its own
// definition in front of the library's, as the linker lets it for a
// library linked at build time.
template <typename F> bool resolve(F &slot, const char *name) {
    slot = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (!slot)
        loadError = std::string("cannot use ") + kPigpioClientLibrary + ": it lacks " + name;
    return slot != nullptr;
}

void load_client() {
    // Global, so that the names resolve as above; a program linked with the
    // library gets the copy it already has, and so shares its connections.
    if (!dlopen(kPigpioClientLibrary, RTLD_NOW | RTLD_GLOBAL)) {
        const char *why = dlerror();
        loadError = std::string("cannot load the pigpio client library ") + kPigpioClientLibrary +
                    ": " + (why ? why : "unknown error");
        return;
    }
    if (resolve(client.pigpio_start, "pigpio_start") &&
        resolve(client.pigpio_stop, "pigpio_stop") &&
        resolve(client.pigpio_error, "pigpio_error") && resolve(client.set_mode, "set_mode") &&
        resolve(client.get_mode, "get_mode") && resolve(client.gpio_read, "gpio_read") &&
        resolve(client.gpio_write, "gpio_write") &&
        resolve(client.get_current_tick, "get_current_tick") &&
        resolve(client.callback_ex, "callback_ex") &&
        resolve(client.callback_cancel, "callback_cancel"))
        loadedClient = &client;
}

struct PigpioPin {
    Pin base;
    const PigpioClient *lib;
    int pi;
    unsigned gpio;
    int power_gpio;
    int edge_callback_id;

    // The first connection error met by the reading cycle, or 0.
    std::atomic<int> daemon_error;

    // Edge capture: touched only by the callback thread after creation.
    bool frame_active;
    uint64_t shift_register;
    int32_t bit_count;
    uint32_t prev_tick;
    // The frame being captured opened within a wake-up window.
    bool frame_answers_wake_up;

    // The windows of the latest wake-up signals, written by the periodic
    // thread, read by the capture whenever a frame opens: the first tick in
    // the high 32 bits, the length in us in the low ones (0: no window).
    // Kept for kWakeUpWindowsKept signals, so that a callback thread that far
    // behind still knows the answers it has yet to handle.
    std::atomic<uint64_t> wake_up_windows[kWakeUpWindowsKept];
    uint32_t wake_up_windows_written; // by the periodic thread only

    // A daemon tick and the wall-clock time at it, taken at each start
    // signal, which turn a frame's tick into its time. A tick is 32 bits of
    // us, and the difference to the latest pair is taken signed, so a frame
    // handled up to half an hour late still gets its own time.
    std::mutex clock_pair_mutex;
    bool clock_pair_known;
    uint32_t pair_tick;
    double pair_wall_s;
};

PigpioPin *as_pigpio(Pin *pin) {
    return reinterpret_cast<PigpioPin *>(pin);
}

// Notes a daemon call's result when it says the connection is gone: the
// daemon died or the network between went down, and no later call or edge
// will come through. Other failures (a bad GPIO, say) leave the connection
// usable and end up as time-outs.
void note_daemon_result(PigpioPin *p, int result) {
    if (result == pigif_bad_send || result == pigif_bad_recv || result == pigif_unconnected_pi) {
        int none = 0;
        p->daemon_error.compare_exchange_strong(none, result);
    }
}

void store_wake_up_window(PigpioPin *p, uint32_t index, uint32_t first_tick, uint32_t length_us) {
    p->wake_up_windows[index % kWakeUpWindowsKept].store(
        static_cast<uint64_t>(first_tick) << 32 | length_us, std::memory_order_release);
}

// Whether a frame opening at `tick` is the answer to a wake-up signal.
bool answers_wake_up(const PigpioPin *p, uint32_t tick) {
    for (const std::atomic<uint64_t> &window : p->wake_up_windows) {
        const uint64_t w = window.load(std::memory_order_acquire);
        if (tick - static_cast<uint32_t>(w >> 32) < static_cast<uint32_t>(w))
            return true;
    }
    return false;
}

// The tick and the wall clock read as close together as two local clock
// reads around one daemon call allow.
void take_clock_pair(PigpioPin *p) {
    const double before = pin_wall_now();
    const uint32_t tick = p->lib->get_current_tick(p->pi);
    const double after = pin_wall_now();
    std::lock_guard<std::mutex> lock(p->clock_pair_mutex);
    p->clock_pair_known = true;
    p->pair_tick = tick;
    p->pair_wall_s = (before + after) / 2;
}

double wall_at_tick(PigpioPin *p, uint32_t tick) {
    std::lock_guard<std::mutex> lock(p->clock_pair_mutex);
    if (!p->clock_pair_known)
        return pin_wall_now(); // edges fed without a start signal
    const int32_t since_pair_us = static_cast<int32_t>(tick - p->pair_tick);
    return p->pair_wall_s + since_pair_us / kUsPerS;
}

void send_start_signal(PigpioPin *p, double low_s) {
    note_daemon_result(p, p->lib->gpio_write(p->pi, p->gpio, 0));
    pin_sleep(low_s);
    note_daemon_result(p, p->lib->set_mode(p->pi, p->gpio, PI_INPUT));
}

// A wake-up signal's window is open before the line goes low, since the
// callback thread may see the answer's first edge before the release is
// confirmed.
double pigpio_start_signal(Pin *pin, double low_s, bool wake_up) {
    PigpioPin *p = as_pigpio(pin);
    if (!wake_up) {
        send_start_signal(p, low_s);
        const double released = pin_wall_now();
        take_clock_pair(p);
        return released;
    }
    const uint32_t before = p->lib->get_current_tick(p->pi);
    pin_pigpio_note_wake_up(pin, before, kWakeUpReachUs);
    send_start_signal(p, low_s);
    const double released = pin_wall_now();
    const uint32_t released_by = p->lib->get_current_tick(p->pi);
    const uint64_t reach_us = uint64_t{released_by - before} + kAnswerWindowUs;
    store_wake_up_window(p, p->wake_up_windows_written - 1, before,
                         static_cast<uint32_t>(std::min<uint64_t>(reach_us, kWakeUpReachUs)));
    return released;
}

// Frames reach the reader from the callback thread, never from here.
bool pigpio_answer(Pin *, PinAnswer *) {
    return false;
}

void pigpio_power_write(Pin *pin, int level) {
    PigpioPin *p = as_pigpio(pin);
    note_daemon_result(p, p->lib->gpio_write(p->pi, static_cast<unsigned>(p->power_gpio),
                                             static_cast<unsigned>(level)));
}

// Writing a level makes the pin an output driving it; one that drives the
// supply on already is left alone.
int pigpio_power_claim(Pin *pin, int gpio, int on_level, std::string &) {
    PigpioPin *p = as_pigpio(pin);
    p->power_gpio = gpio;
    const int mode = p->lib->get_mode(p->pi, static_cast<unsigned>(gpio));
    note_daemon_result(p, mode);
    if (mode == PI_OUTPUT && p->lib->gpio_read(p->pi, static_cast<unsigned>(gpio)) == on_level)
        return 1;
    pigpio_power_write(pin, on_level);
    return 0;
}

int pigpio_lost(Pin *pin) {
    return as_pigpio(pin)->daemon_error.load();
}

void pigpio_close(Pin *pin) {
    PigpioPin *p = as_pigpio(pin);
    if (p->edge_callback_id >= 0)
        p->lib->callback_cancel(static_cast<unsigned>(p->edge_callback_id));
    delete p;
}

constexpr PinOps kPigpioOps = {
    pigpio_start_signal, pigpio_answer, pigpio_power_claim,
    pigpio_power_write,  pigpio_lost,   pigpio_close,
};

} // namespace

const PigpioClient *pigpio_client(std::string &error) {
    std::call_once(clientLoaded, load_client);
    if (!loadedClient)
        error = loadError;
    return loadedClient;
}

Pin *pin_pigpio_open(int pi, int gpio) {
    std::string error;
    const PigpioClient *lib = pigpio_client(error);
    if (!lib)
        return nullptr;
    PigpioPin *p = new (std::nothrow) PigpioPin{};
    if (!p)
        return nullptr;
    p->base.ops = &kPigpioOps;
    p->lib = lib;
    p->pi = pi;
    p->gpio = static_cast<unsigned>(gpio);
    p->power_gpio = -1;
    p->edge_callback_id = -1;
    lib->set_mode(pi, p->gpio, PI_INPUT);
    p->prev_tick = lib->get_current_tick(pi) - kFrameGapUs;
    return &p->base;
}

void pin_pigpio_listen(Pin *pin, void *edge_handle) {
    PigpioPin *p = as_pigpio(pin);
    p->edge_callback_id = p->lib->callback_ex(p->pi, p->gpio, RISING_EDGE, _cb, edge_handle);
}

bool pin_pigpio_edge(Pin *pin, uint32_t tick, PinAnswer *out) {
    PigpioPin *p = as_pigpio(pin);
    // Unsigned, so that a gap across the tick counter's wrap is measured
    // right and a quiet line of more than 2^31 us (a reading an hour) still
    // opens a frame.
    const uint32_t gap = tick - p->prev_tick;
    p->prev_tick = tick;

    if (gap > kFrameGapUs) {
        p->frame_active = true;
        p->bit_count = kEdgesBeforeFirstBit;
        p->shift_register = 0;
        p->frame_answers_wake_up = answers_wake_up(p, tick);
        return false;
    }
    if (!p->frame_active || p->bit_count >= kBitCountCeiling || ++p->bit_count <= 0)
        return false;
    p->shift_register <<= 1;
    switch (frame_gap_bit(gap)) {
    case FRAME_GAP_BIT1:
        p->shift_register |= 1;
        break;
    case FRAME_GAP_BIT0:
        break;
    case FRAME_GAP_NOT_A_BIT:
        p->frame_active = false; // noise or a lost edge
        break;
    }
    if (!p->frame_active || p->bit_count != kFrameBits || p->frame_answers_wake_up)
        return false;
    // The edge that closes the 40th bit is the frame's last.
    *out = {p->shift_register, wall_at_tick(p, tick)};
    return true;
}

uint64_t pin_pigpio_frame_bits(const Pin *pin) {
    return reinterpret_cast<const PigpioPin *>(pin)->shift_register;
}

void pin_pigpio_note_wake_up(Pin *pin, uint32_t first_tick, uint32_t length_us) {
    PigpioPin *p = as_pigpio(pin);
    store_wake_up_window(p, p->wake_up_windows_written++, first_tick, length_us);
}
