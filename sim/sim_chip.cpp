/*
 * Emulates the kernel's GPIO character devices for clients that talk to it over a Unix socket,
 * with the lines of the header chip backed by the simulated sensor line. An accept thread hands
 * each connection to a thread of its own, and a granted line request gets a further thread with
 * its own control socket and a doorbell. Level changes of the simulated line are queued as raw
 * edges; catch_up() turns them into delayed interrupts and, once these are due, into events in the
 * request's buffer. The serving threads run catch_up() under the emulator's mutex before they
 * handle a call, so a call sees the state as of now. The delivery thread does the same when no
 * call comes in, which is what rings the doorbell for a sleeping reader. chip_start() builds all
 * this and chip_stop() takes it down in a fixed order.
 */
#include "sim_chip.h"

#include "chip_wire.h"
#include "sim_chip_layout.h"
#include "sim_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kFlagEdges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kFlagDirections = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kFlagDrives = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kFlagBiases = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                 GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kFlagClocks =
    GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
// flags_valid() refuses a bit outside this set, including GPIO_V2_LINE_FLAG_USED, which is
// reported in line info but cannot be asked for.
constexpr uint64_t kFlagsRequestable = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kFlagDirections | kFlagEdges |
                                       kFlagDrives | kFlagBiases | kFlagClocks;
// The kernel sizes the event buffer as it likes: here rounded up to a power
// of two, as a kfifo is, and capped.
constexpr uint32_t kDefaultEventsPerLine = 16;
// Itself a power of two, so the doubling in event_capacity() lands exactly on it.
constexpr uint32_t kMaxEventBufferEvents = 1024;
constexpr unsigned kPullDown = 1; // the daemon's PUD codes, which the lines take
constexpr unsigned kPullUp = 2;
constexpr unsigned kPullOff = 0;
constexpr int kListenBacklog = 16;
constexpr int64_t kNsPerUs = 1000;

struct Request;

// An edge that was detected but whose interrupt has not run yet. It becomes an event in deliver()
// once handler_ns has passed.
struct PendingInterrupt {
    int64_t handler_ns; // when the interrupt runs and stamps the event
    bool rising;        // the edge that raised it, logically
};

// One line of a request, at the same index as in the client's offsets, masks and value bits. The
// entries in pending have non-decreasing handler_ns, because detect_edge() never schedules an
// interrupt before the previous one; finalize_until() relies on this when it looks at the front
// alone.
struct RequestLine {
    unsigned offset = 0;
    uint64_t flags = 0;
    bool level = true;         // physical, followed edge by edge
    bool driven = false;       // physical value of an output on a line without a model
    int64_t armed_from_ns = 0; // edge detection reports edges from here on
    // Counts the events of this line, while Request::seqno counts those of the whole request. Both
    // are raised before use, so the first event carries 1.
    uint32_t line_seqno = 0;
    std::deque<PendingInterrupt> pending;
    int64_t last_handler_ns = 0;
};

// A line is free when request is null and other_consumer is empty; get_line() answers EBUSY
// otherwise. The request pointer does not own: get_line() sets it and release_lines() clears it.
struct EmuLine {
    std::string name;
    std::string other_consumer; // held by someone else for good
    Request *request = nullptr;
};

// On the header chip an offset below kGpioCount is also the GPIO number in the simulated line.
// Without interrupts, a request that wants edges fails with ENXIO.
struct EmuChip {
    unsigned number = 0;
    std::string label;
    bool header = false;
    bool interrupts = true;
    std::vector<EmuLine> lines;
};

// A granted line request, owned by ChipEmulator::requests and freed by release() at the end of its
// serving thread. The chip pointer stays valid because the list of chips does not change after
// chip_start().
struct Request {
    EmuChip *chip = nullptr;
    std::vector<RequestLine> lines;
    std::string consumer;
    size_t capacity = 0;
    std::deque<gpio_v2_line_event> fifo;
    uint32_t seqno = 0;
    int doorbell_fd = -1; // our end: a byte written while events wait
    // Our end of the socket that carries the request's calls. When the client's end is closed, the
    // serving thread reads end of file and gives the lines back.
    int control_fd = -1;
    // Set once the lines are handed back, which an explicit release call does before the Request
    // itself goes away.
    bool released = false;
};

// A physical level change as the line model reported it, not yet matched to a request.
struct RawEdge {
    unsigned gpio;
    bool level;
    int64_t at_ns;
};

// A connection's or a request's thread; joined once done, so that a long
// run of short-lived clients does not pile them up.
struct ServingThread {
    std::thread thread;
    // Shared between the thread, which sets it as its last step, and the entry here, which may be
    // moved within the vector meanwhile.
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace

// The emulator's whole state. A thread that needs several locks takes mutex first, then
// threads_mutex or the line's own mutex, and edge_mutex last. The level observer already runs
// under the line's mutex, so it may take edge_mutex but must not wait for mutex, whose holder may
// be calling into the line.
struct ChipEmulator {
    Line *line = nullptr;
    ChipConfig config;
    Rng rng{1};

    std::mutex mutex; // chips and requests
    std::vector<EmuChip> chips;
    std::list<std::unique_ptr<Request>> requests;

    // The lines' level changes, handed over from under the line's mutex.
    // Taken last, never while waiting for another lock.
    std::mutex edge_mutex;
    std::condition_variable edge_wake;
    std::vector<RawEdge> raw_edges;
    // When the earliest pending interrupt runs, or INT64_MAX if there is none. Guarded by
    // edge_mutex, as the delivery thread decides from it how long to sleep.
    int64_t next_due_ns = INT64_MAX;
    bool stopping = false;
    std::thread delivery;

    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread acceptor;
    std::mutex threads_mutex;
    std::vector<ServingThread> threads;
    std::vector<int> live_fds; // shut down on stop, so their threads end
    bool closing = false;      // stopping: a new socket is shut down at once
};

namespace {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What to add to a monotonic time to get wall-clock time. It is measured anew at each call, so a
// change of the wall clock shows in later events.
int64_t realtime_minus_monotonic_ns() {
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    int64_t mono = monotonic_ns();
    return static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec - mono;
}

const char *errno_name(int error) {
    switch (error) {
    case 0:
        return "0";
    case EINVAL:
        return "EINVAL";
    case EBUSY:
        return "EBUSY";
    case EPERM:
        return "EPERM";
    case ENOTTY:
        return "ENOTTY";
    case EACCES:
        return "EACCES";
    case ENXIO:
        return "ENXIO";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    case ENOENT:
        return "ENOENT";
    case ENOMEM:
        return "ENOMEM";
    default:
        return "E?";
    }
}

// Used on padding fields, which have to be zero in a valid request.
bool all_zero(const void *bytes, size_t size) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// Whether the line exists in the simulated line model. The other lines are mere records here: they
// can be requested and driven, but no edges come from them.
bool model_backed(const EmuChip &chip, unsigned offset) {
    return chip.header && offset < kGpioCount;
}

// The flag combinations the kernel accepts for one line.
bool flags_valid(uint64_t flags) {
    if ((flags & ~kFlagsRequestable) != 0) {
        return false;
    }
    // Input and output exclude each other, and so do the two alternative event clocks.
    if ((flags & kFlagDirections) == kFlagDirections || (flags & kFlagClocks) == kFlagClocks) {
        return false;
    }
    if ((flags & kFlagDirections) == 0) {
        return (flags & ~GPIO_V2_LINE_FLAG_ACTIVE_LOW) == 0; // "as is"
    }
    if ((flags & kFlagEdges) != 0 && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0) {
        return false;
    }
    // Open drain and open source describe how an output drives, so they need the output flag, and
    // just one of them may be set.
    if ((flags & kFlagDrives) != 0 &&
        ((flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0 || (flags & kFlagDrives) == kFlagDrives)) {
        return false;
    }
    uint64_t bias = flags & kFlagBiases;
    // Clearing the lowest set bit leaves zero when at most one bit was set: 0b100 & 0b011 is 0,
    // while 0b110 & 0b101 is 0b100 and is refused.
    return (bias & (bias - 1)) == 0; // at most one
}

// The flags of line `index` of a request: the first flags attribute that
// names it, else the config's own.
uint64_t line_flags(const gpio_v2_line_config &config, unsigned index) {
    for (uint32_t a = 0; a < config.num_attrs; ++a) {
        const gpio_v2_line_config_attribute &attr = config.attrs[a];
        if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (attr.mask >> index & 1) != 0) {
            return attr.attr.flags;
        }
    }
    return config.flags;
}

// The logical value an output starts with, taken from the first output-values attribute whose mask
// names the line. Without such an attribute it is 0, which on an active-low line means physically
// high.
bool line_output_value(const gpio_v2_line_config &config, unsigned index) {
    for (uint32_t a = 0; a < config.num_attrs; ++a) {
        const gpio_v2_line_config_attribute &attr = config.attrs[a];
        if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (attr.mask >> index & 1) != 0) {
            return (attr.attr.values >> index & 1) != 0;
        }
    }
    return false;
}

// Checks a whole config before any of it is applied and returns 0 or an errno value. The count of
// attributes is checked first because line_flags() and line_output_value() walk attrs up to
// num_attrs without a bound of their own.
int config_error(const gpio_v2_line_config &config, unsigned num_lines) {
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX ||
        !all_zero(config.padding, sizeof config.padding)) {
        return EINVAL;
    }
    for (uint32_t a = 0; a < config.num_attrs; ++a) {
        const gpio_v2_line_attribute &attr = config.attrs[a].attr;
        if (attr.padding != 0 || attr.id < GPIO_V2_LINE_ATTR_ID_FLAGS ||
            attr.id > GPIO_V2_LINE_ATTR_ID_DEBOUNCE) {
            return EINVAL;
        }
    }
    for (unsigned i = 0; i < num_lines; ++i) {
        if (!flags_valid(line_flags(config, i))) {
            return EINVAL;
        }
    }
    return 0;
}

std::string offsets_text(const Request &request) {
    std::string text;
    for (const RequestLine &line : request.lines) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(line.offset);
    }
    return text;
}

std::string flags_text(const Request &request) {
    std::string text;
    for (const RequestLine &line : request.lines) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(line.flags));
        if (!text.empty()) {
            text += ',';
        }
        text += hex;
    }
    return text;
}

// Wakes a reader that polls its doorbell. The call must not block, since emu.mutex is held. The
// result can be ignored: if the socket is full, unread bytes already make it readable, and if the
// client is gone, the control socket ends the request.
void ring(Request &request) {
    char byte = 1;
    ssize_t ignored = send(request.doorbell_fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

// The interrupt ran: its event goes into the request's buffer, pushing out
// the oldest when full (the reader sees that only as a gap in the seqnos).
void deliver(ChipEmulator &emu, Request &request, RequestLine &line,
             const PendingInterrupt &interrupt) {
    bool active_low = (line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    bool rising = interrupt.rising;
    // With both edges requested, such a board derives the direction from the level at the time the
    // interrupt runs. If the line rises and falls again before the handler, the event for the rise
    // is reported as falling. With just one edge requested, the direction is that edge's.
    if ((line.flags & kFlagEdges) == kFlagEdges && emu.config.board.level_direction) {
        rising = line.level != active_low;
    }
    gpio_v2_line_event event{};
    event.timestamp_ns = static_cast<uint64_t>(interrupt.handler_ns);
    if ((line.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0) {
        // The handler time is monotonic, so it is shifted to wall-clock time for lines that asked
        // for that clock.
        event.timestamp_ns += static_cast<uint64_t>(realtime_minus_monotonic_ns());
    }
    event.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    event.offset = line.offset;
    event.seqno = ++request.seqno;
    event.line_seqno = ++line.line_seqno;
    // Taken before the push, as the doorbell rings on the step from empty to non-empty alone. A
    // reader is therefore expected to go on until the buffer is empty rather than count doorbell
    // bytes.
    bool was_empty = request.fifo.empty();
    if (request.fifo.size() >= request.capacity) {
        log_event("chip", "op=overflow chip=%u line=%u dropped_seqno=%u", request.chip->number,
                  line.offset, request.fifo.front().seqno);
        request.fifo.pop_front();
    }
    request.fifo.push_back(event);
    if (was_empty) {
        ring(request);
    }
}

// Delivers the interrupts of one line that ran up to and including until_ns, oldest first, and
// leaves later ones pending.
void finalize_until(ChipEmulator &emu, Request &request, RequestLine &line, int64_t until_ns) {
    while (!line.pending.empty() && line.pending.front().handler_ns <= until_ns) {
        PendingInterrupt interrupt = line.pending.front();
        line.pending.pop_front();
        deliver(emu, request, line, interrupt);
    }
}

// The delay from an edge to its handler: a uniform draw from 0 to latency_ns, plus outlier_ns for
// a rare few. The second draw has a million equally likely values from 0 to 999999, so with
// outliers_per_million at 200 the values 0 to 199 hit, which is 200 in a million.
int64_t interrupt_latency_ns(ChipEmulator &emu) {
    const ChipBoard &board = emu.config.board;
    int64_t latency =
        board.latency_ns > 0 ? rng_between(emu.rng, 0, static_cast<int>(board.latency_ns)) : 0;
    if (board.outliers_per_million > 0 &&
        static_cast<uint32_t>(rng_between(emu.rng, 0, 999999)) < board.outliers_per_million) {
        latency += board.outlier_ns;
    }
    return latency;
}

// An edge on a requested line, as the board's edge detection takes it.
void detect_edge(ChipEmulator &emu, Request &request, RequestLine &line, const RawEdge &edge) {
    // Interrupts that ran before this edge must be delivered while line.level still holds the
    // level from before it, because deliver() may take the direction from that level. The new
    // level is stored at the very end for the same reason.
    finalize_until(emu, request, line, edge.at_ns - 1);
    bool detecting = (line.flags & GPIO_V2_LINE_FLAG_INPUT) != 0 && (line.flags & kFlagEdges) != 0;
    // The logical direction: a physical rise on an active-low line is a falling edge to the
    // client.
    bool rising = edge.level != ((line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0);
    uint64_t wanted = rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if (detecting && edge.at_ns >= line.armed_from_ns && (line.flags & wanted) != 0) {
        // A board that loses edges has room for one unhandled interrupt. With a handler due 50 us
        // after a first edge, a second edge 26 us after the first finds it still pending and
        // vanishes; one at 60 us finds the queue empty and is taken.
        if (emu.config.board.lost_edges && !line.pending.empty()) {
            log_event("chip", "op=lost chip=%u line=%u edge_ns=%lld", request.chip->number,
                      line.offset, static_cast<long long>(edge.at_ns));
        } else {
            // Interrupts run one after the other.
            int64_t handler_ns =
                std::max(edge.at_ns + interrupt_latency_ns(emu), line.last_handler_ns);
            line.pending.push_back({handler_ns, rising});
            line.last_handler_ns = handler_ns;
        }
    }
    line.level = edge.level;
}

EmuChip *header_chip(ChipEmulator &emu) {
    for (EmuChip &chip : emu.chips) {
        if (chip.header) {
            return &chip;
        }
    }
    return nullptr;
}

// Finds the request's entry for a chip offset, or null if the request does not hold it.
RequestLine *requested_line(Request &request, unsigned offset) {
    for (RequestLine &line : request.lines) {
        if (line.offset == offset) {
            return &line;
        }
    }
    return nullptr;
}

// Brings the events up to now: the edges since the last call, then every
// interrupt whose time has come. Called with emu.mutex held.
void catch_up(ChipEmulator &emu) {
    std::vector<RawEdge> edges;
    {
        // The queue is swapped out under a short lock, so the line model, which reports level
        // changes while holding its own mutex, is hardly held up.
        std::lock_guard lock(emu.edge_mutex);
        edges.swap(emu.raw_edges);
    }
    int64_t now_ns = monotonic_ns();
    EmuChip *header = header_chip(emu);
    for (const RawEdge &edge : edges) {
        Request *request = header->lines[edge.gpio].request;
        // Edges on a line that nobody holds are dropped. As calls run catch_up() first, edges from
        // before a request are normally gone by the time it is granted, and armed_from_ns keeps
        // out any that are not.
        if (request != nullptr) {
            detect_edge(emu, *request, *requested_line(*request, edge.gpio), edge);
        }
    }
    // The next due time is worked out afresh after the delivery, since pending queues may have
    // grown, shrunk or been cleared since the last call.
    int64_t next_due = INT64_MAX;
    for (auto &request : emu.requests) {
        for (RequestLine &line : request->lines) {
            finalize_until(emu, *request, line, now_ns);
            if (!line.pending.empty()) {
                next_due = std::min(next_due, line.pending.front().handler_ns);
            }
        }
    }
    std::lock_guard lock(emu.edge_mutex);
    // The delivery thread has to be woken just when it would otherwise sleep too long. If the due
    // time moved later, it wakes at the old time, finds nothing to do and sleeps again.
    if (next_due < emu.next_due_ns) {
        emu.edge_wake.notify_all();
    }
    emu.next_due_ns = next_due;
}

// The line model calls this with its mutex held, so it does no more than queue the edge and wake
// the delivery thread. at_us has to be on the monotonic clock, because it is compared with
// monotonic_ns() for arming and delivery.
void on_level_change(void *context, unsigned gpio, bool level, int64_t at_us) {
    auto *emu = static_cast<ChipEmulator *>(context);
    std::lock_guard lock(emu->edge_mutex);
    emu->raw_edges.push_back({gpio, level, at_us * kNsPerUs});
    emu->edge_wake.notify_all();
}

// Sleeps until there is a raw edge, the next interrupt is due or chip_stop() asks for the end. A
// spurious wakeup is harmless, as catch_up() works from the clock and the queues.
void delivery_loop(ChipEmulator &emu) {
    std::unique_lock lock(emu.edge_mutex);
    while (!emu.stopping) {
        if (emu.raw_edges.empty()) {
            if (emu.next_due_ns == INT64_MAX) {
                emu.edge_wake.wait(lock);
            } else if (monotonic_ns() < emu.next_due_ns) {
                emu.edge_wake.wait_until(lock, std::chrono::steady_clock::time_point(
                                                   std::chrono::nanoseconds(emu.next_due_ns)));
            }
        }
        // edge_mutex must be let go here: catch_up() takes it again itself, and emu.mutex has to
        // be taken before it, not after.
        lock.unlock();
        {
            std::lock_guard chips(emu.mutex);
            catch_up(emu);
        }
        lock.lock();
    }
}

void log_value(const EmuChip &chip, unsigned offset, bool level) {
    log_event("chip", "op=value chip=%u line=%u level=%d mono_ns=%lld", chip.number, offset,
              level ? 1 : 0, static_cast<long long>(monotonic_ns()));
}

// Drives a requested output to a physical level; an open drain's high and
// an open source's low leave the line to its pull.
void drive(ChipEmulator &emu, Request &request, RequestLine &line, bool level) {
    line.driven = level;
    if (model_backed(*request.chip, line.offset)) {
        // The line model has no open-drain mode, so a released output is turned into an input and
        // takes whatever level the pull or the sensor gives it. Writing the active level turns it
        // back into a driven output.
        bool released = ((line.flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN) != 0 && level) ||
                        ((line.flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE) != 0 && !level);
        if (released) {
            line_set_mode(*emu.line, line.offset, kModeInput);
        } else {
            line_write(*emu.line, line.offset, level ? 1 : 0);
        }
    }
    log_value(*request.chip, line.offset, level);
}

// Gives a requested line new flags, as a request or SET_CONFIG does.
void configure(ChipEmulator &emu, Request &request, RequestLine &line, uint64_t flags,
               bool logical_value, bool first) {
    // A first configuration counts as having had no flags, so a request for edges is treated as
    // newly armed.
    uint64_t old = first ? 0 : line.flags;
    line.flags = flags;
    bool active_low = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    bool backed = model_backed(*request.chip, line.offset);
    // The level is read once and from then on followed by detect_edge(), so that it matches the
    // order of the edges rather than the present state of the line.
    if (first && backed) {
        line.level = line_read(*emu.line, line.offset) == 1;
    }
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        // Interrupts from the time as an input are no longer reported once the line is an output.
        line.pending.clear();
        drive(emu, request, line, logical_value != active_low);
        return;
    }
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) == 0) {
        return; // as is
    }
    // Detection is armed anew when the line was not an input before or the set of edges changed. A
    // change of bias alone keeps it running. Edges before armed_from_ns go unreported, which
    // models the time a board takes to arm.
    bool rearm = (flags & kFlagEdges) != 0 && ((old & GPIO_V2_LINE_FLAG_INPUT) == 0 ||
                                               (old & kFlagEdges) != (flags & kFlagEdges));
    if (rearm) {
        line.armed_from_ns = monotonic_ns() + emu.config.board.arming_ns;
    }
    if ((flags & kFlagEdges) == 0) {
        line.pending.clear();
    }
    if (backed) {
        if ((flags & kFlagBiases) != 0) {
            unsigned pud = (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0     ? kPullUp
                           : (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) != 0 ? kPullDown
                                                                             : kPullOff;
            // The pull is set before the line becomes an input, so it does not float under its
            // former pull in between.
            line_set_pull(*emu.line, line.offset, pud);
        }
        line_set_mode(*emu.line, line.offset, kModeInput);
    }
}

gpio_v2_line_info line_info(ChipEmulator &emu, EmuChip &chip, unsigned offset) {
    gpio_v2_line_info info{};
    const EmuLine &line = chip.lines[offset];
    // snprintf cuts a long name or consumer to the size of the field and ends it with a zero byte.
    std::snprintf(info.name, sizeof info.name, "%s", line.name.c_str());
    info.offset = offset;
    bool output = model_backed(chip, offset) && line_get_mode(*emu.line, offset) == kModeOutput;
    info.flags = output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (line.request != nullptr) {
        info.flags = GPIO_V2_LINE_FLAG_USED | requested_line(*line.request, offset)->flags;
        std::snprintf(info.consumer, sizeof info.consumer, "%s", line.request->consumer.c_str());
    } else if (!line.other_consumer.empty()) {
        info.flags |= GPIO_V2_LINE_FLAG_USED;
        std::snprintf(info.consumer, sizeof info.consumer, "%s", line.other_consumer.c_str());
    }
    return info;
}

// Rounds the buffer size up to a power of two. By default 3 lines want 48 events and get 64; a
// client asking for 100 gets 128, and one asking for 5000 gets the cap of 1024.
uint32_t event_capacity(uint32_t asked, uint32_t num_lines) {
    uint32_t wanted = asked != 0 ? asked : num_lines * kDefaultEventsPerLine;
    uint32_t capacity = 1;
    while (capacity < wanted && capacity < kMaxEventBufferEvents) {
        capacity *= 2;
    }
    return capacity;
}

void serve_request(ChipEmulator &emu, Request *request);

// Registers a socket that chip_stop() must be able to shut down. As closing is set under the same
// lock, a socket is either in the list when chip_stop() walks it or is shut down here.
void track_fd(ChipEmulator &emu, int fd) {
    std::lock_guard lock(emu.threads_mutex);
    emu.live_fds.push_back(fd);
    if (emu.closing) {
        shutdown(fd, SHUT_RDWR);
    }
}

// The descriptor leaves the list before it is closed. In the other order its number could be
// reused and chip_stop() would shut down an unrelated file.
void close_tracked(ChipEmulator &emu, int fd) {
    {
        std::lock_guard lock(emu.threads_mutex);
        emu.live_fds.erase(std::remove(emu.live_fds.begin(), emu.live_fds.end(), fd),
                           emu.live_fds.end());
    }
    close(fd);
}

// Starts a serving thread and first clears away those that have finished. Joining under the lock
// does not hang, because done is set after body() has returned and the thread needs no lock from
// then on.
template <class Body> void start_thread(ChipEmulator &emu, Body body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(emu.threads_mutex);
    auto finished = std::remove_if(emu.threads.begin(), emu.threads.end(), [](ServingThread &t) {
        if (!t.done->load()) {
            return false;
        }
        // The join has to happen before remove_if moves another entry over this one: assigning to
        // a std::thread that is still joinable ends the process.
        t.thread.join();
        return true;
    });
    emu.threads.erase(finished, emu.threads.end());
    emu.threads.push_back({std::thread([body, done] {
                               body();
                               done->store(true);
                           }),
                           done});
}

// GPIO_V2_GET_LINE_IOCTL. On success `fds` holds the client's ends.
int get_line(ChipEmulator &emu, EmuChip &chip, gpio_v2_line_request &ask, int fds[2]) {
    unsigned count = ask.num_lines;
    if (count == 0 || count > GPIO_V2_LINES_MAX || !all_zero(ask.padding, sizeof ask.padding)) {
        return EINVAL;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (ask.offsets[i] >= chip.lines.size()) {
            return EINVAL;
        }
    }
    if (int error = config_error(ask.config, count)) {
        return error;
    }
    // Every check comes before the first change, so a refused request leaves no line taken. A
    // repeated offset counts as busy: with offsets 4, 7, 4 the third finds the first among those
    // before it.
    for (unsigned i = 0; i < count; ++i) {
        const EmuLine &line = chip.lines[ask.offsets[i]];
        bool twice = std::find(ask.offsets, ask.offsets + i, ask.offsets[i]) != ask.offsets + i;
        if (twice || line.request != nullptr || !line.other_consumer.empty()) {
            return EBUSY;
        }
        uint64_t flags = line_flags(ask.config, i);
        if ((flags & kFlagEdges) != 0 && !chip.interrupts) {
            return ENXIO;
        }
        if ((flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) != 0) {
            return EOPNOTSUPP; // no hardware timestamp engine on these boards
        }
    }
    int doorbell[2] = {-1, -1};
    int control[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, doorbell) != 0) {
        return ENOMEM;
    }
    // Packets keep message boundaries, so one receive on the control socket yields one call. The
    // doorbell is a plain stream, as its bytes carry no meaning.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
        close(doorbell[0]);
        close(doorbell[1]);
        return ENOMEM;
    }
    auto owned = std::make_unique<Request>();
    Request *request = owned.get();
    request->chip = &chip;
    // The client's consumer name may fill the field without a final zero byte.
    ask.consumer[sizeof ask.consumer - 1] = '\0';
    request->consumer = ask.consumer;
    request->capacity = event_capacity(ask.event_buffer_size, count);
    request->doorbell_fd = doorbell[0];
    request->control_fd = control[0];
    request->lines.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        request->lines[i].offset = ask.offsets[i];
        chip.lines[ask.offsets[i]].request = request;
    }
    for (unsigned i = 0; i < count; ++i) {
        // The flags are stored before configure() runs so that the request's log entry can show
        // them and still come ahead of the op=value entries that configuring outputs writes.
        request->lines[i].flags = line_flags(ask.config, i);
    }
    emu.requests.push_back(std::move(owned));
    log_event(
        "chip", "op=request chip=%u lines=%s consumer=%s flags=%s buffer=%zu res=0 mono_ns=%lld",
        chip.number, offsets_text(*request).c_str(), request->consumer.c_str(),
        flags_text(*request).c_str(), request->capacity, static_cast<long long>(monotonic_ns()));
    for (unsigned i = 0; i < count; ++i) {
        configure(emu, *request, request->lines[i], line_flags(ask.config, i),
                  line_output_value(ask.config, i), true);
    }
    // Tracked before its thread starts, so that chip_stop() can end the thread and close_tracked()
    // finds the entry later.
    track_fd(emu, control[0]);
    start_thread(emu, [&emu, request] { serve_request(emu, request); });
    // The client's ends pass to serve_connection(), which sends them on and closes its own copies.
    fds[0] = doorbell[1];
    fds[1] = control[1];
    return 0;
}

int set_config(ChipEmulator &emu, Request &request, const gpio_v2_line_config &config) {
    unsigned count = static_cast<unsigned>(request.lines.size());
    int error = config_error(config, count);
    // Since the whole config was checked first, an invalid one changes no line. A line whose new
    // flags name no direction keeps its present configuration.
    if (error == 0) {
        for (unsigned i = 0; i < count; ++i) {
            uint64_t flags = line_flags(config, i);
            if ((flags & kFlagDirections) != 0) {
                configure(emu, request, request.lines[i], flags, line_output_value(config, i),
                          false);
            }
        }
    }
    log_event("chip", "op=config chip=%u lines=%s flags=%s res=%s mono_ns=%lld",
              request.chip->number, offsets_text(request).c_str(), flags_text(request).c_str(),
              errno_name(error), static_cast<long long>(monotonic_ns()));
    return error;
}

// Sets the outputs named in the mask, or none at all: one input among them gives EPERM before
// anything is driven. A 1 bit is a logical value, so on an active-low line it drives the line low.
int set_values(ChipEmulator &emu, Request &request, const gpio_v2_line_values &values) {
    uint64_t mask = values.mask;
    // Drops mask bits beyond the last line: for 3 lines the mask is cut to 0b111. With 64 lines
    // the shift would be undefined, and there is nothing to cut.
    if (request.lines.size() < 64) {
        mask &= (uint64_t{1} << request.lines.size()) - 1;
    }
    if (mask == 0) {
        return EINVAL;
    }
    for (size_t i = 0; i < request.lines.size(); ++i) {
        if ((mask >> i & 1) != 0 && (request.lines[i].flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) {
            return EPERM;
        }
    }
    for (size_t i = 0; i < request.lines.size(); ++i) {
        RequestLine &line = request.lines[i];
        if ((mask >> i & 1) != 0) {
            bool logical = (values.bits >> i & 1) != 0;
            drive(emu, request, line,
                  logical != ((line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0));
        }
    }
    return 0;
}

// Reads the lines named in the mask as logical values and leaves the other bits 0. A model-backed
// line gives its actual level, which may differ from what an open-drain output asked for.
// Elsewhere an output gives back its driven value and an input counts as physically low.
int get_values(ChipEmulator &emu, Request &request, gpio_v2_line_values &values) {
    uint64_t mask = values.mask;
    if (request.lines.size() < 64) {
        mask &= (uint64_t{1} << request.lines.size()) - 1;
    }
    if (mask == 0) {
        return EINVAL;
    }
    values.bits = 0;
    for (size_t i = 0; i < request.lines.size(); ++i) {
        const RequestLine &line = request.lines[i];
        if ((mask >> i & 1) == 0) {
            continue;
        }
        bool level = model_backed(*request.chip, line.offset)
                         ? line_read(*emu.line, line.offset) == 1
                         : (line.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 && line.driven;
        if (level != ((line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0)) {
            values.bits |= uint64_t{1} << i;
        }
    }
    return 0;
}

// Only the used part of the payload goes over the socket, so short answers stay short.
size_t answer_size(size_t payload_bytes) {
    return offsetof(chip_wire_answer, payload) + payload_bytes;
}

// Sends one answer as one packet, with the two client descriptors attached if fds is given.
// Returns false if it could not be sent whole; MSG_NOSIGNAL turns a vanished client into that
// result instead of a SIGPIPE.
bool send_answer(int fd, const chip_wire_answer &answer, size_t payload_bytes,
                 const int *fds = nullptr) {
    iovec part{const_cast<chip_wire_answer *>(&answer), answer_size(payload_bytes)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The buffer has to be aligned for the cmsghdr that is written into it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * CHIP_WIRE_REQUEST_FDS)] = {};
    if (fds != nullptr) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * CHIP_WIRE_REQUEST_FDS);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * CHIP_WIRE_REQUEST_FDS);
    }
    return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(answer_size(payload_bytes));
}

// A request's fd was closed (or its process ended): its lines are free.
// emu.mutex held.
void release_lines(Request &request) {
    // A second call does nothing, as an explicit release is followed by release() when the thread
    // ends.
    if (request.released) {
        return;
    }
    request.released = true;
    for (RequestLine &line : request.lines) {
        request.chip->lines[line.offset].request = nullptr;
        line.pending.clear();
    }
    log_event("chip", "op=release chip=%u lines=%s mono_ns=%lld", request.chip->number,
              offsets_text(request).c_str(), static_cast<long long>(monotonic_ns()));
}

// The end of a request, called from its own serving thread. Erasing the list entry destroys the
// Request, so it comes last and the pointer must not be used afterwards.
void release(ChipEmulator &emu, Request *request) {
    std::lock_guard lock(emu.mutex);
    catch_up(emu);
    release_lines(*request);
    close(request->doorbell_fd);
    close_tracked(emu, request->control_fd);
    emu.requests.remove_if([&](const std::unique_ptr<Request> &r) { return r.get() == request; });
}

// The next call on a socket, with the answer's head cleared for it; false
// once the other side has closed.
bool receive_call(int fd, chip_wire_call &call, chip_wire_answer &answer) {
    for (;;) {
        ssize_t got = recv(fd, &call, sizeof call, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        // A packet too short to hold the call's head is skipped without an answer.
        if (got >= static_cast<ssize_t>(offsetof(chip_wire_call, payload))) {
            std::memset(&answer, 0, offsetof(chip_wire_answer, payload));
            return true;
        }
    }
}

// The body of a request's thread. It answers calls until the client closes its end, an answer
// cannot be sent or an explicit release is done, and then frees the request.
void serve_request(ChipEmulator &emu, Request *request) {
    int fd = request->control_fd;
    auto call = std::make_unique<chip_wire_call>();
    auto answer = std::make_unique<chip_wire_answer>();
    while (receive_call(fd, *call, *answer)) {
        size_t payload = 0;
        {
            std::lock_guard lock(emu.mutex);
            catch_up(emu);
            if (call->op == CHIP_WIRE_READ) {
                uint32_t most = std::min<uint32_t>(call->arg, CHIP_WIRE_MAX_EVENTS);
                auto *events = reinterpret_cast<gpio_v2_line_event *>(answer->payload);
                // A read does not wait: with an empty buffer it answers with zero events, and
                // waiting is left to the doorbell.
                while (answer->events < most && !request->fifo.empty()) {
                    events[answer->events++] = request->fifo.front();
                    request->fifo.pop_front();
                }
                // Tells the client that this read took the last event. The next event then finds
                // the buffer empty and rings the doorbell again.
                answer->emptied = answer->events > 0 && request->fifo.empty();
                payload = answer->events * sizeof(gpio_v2_line_event);
            } else if (call->op == CHIP_WIRE_RELEASE) {
                // The lines are free before the answer goes out, so a client that waits for it can
                // request them again at once. Merely closing the socket frees them some time
                // later.
                release_lines(*request);
            } else if (call->op == CHIP_WIRE_IOCTL && call->arg == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
                gpio_v2_line_config config;
                std::memcpy(&config, call->payload, sizeof config);
                answer->error = set_config(emu, *request, config);
            } else if (call->op == CHIP_WIRE_IOCTL && call->arg == GPIO_V2_LINE_SET_VALUES_IOCTL) {
                gpio_v2_line_values values;
                std::memcpy(&values, call->payload, sizeof values);
                answer->error = set_values(emu, *request, values);
            } else if (call->op == CHIP_WIRE_IOCTL && call->arg == GPIO_V2_LINE_GET_VALUES_IOCTL) {
                gpio_v2_line_values values;
                std::memcpy(&values, call->payload, sizeof values);
                answer->error = get_values(emu, *request, values);
                std::memcpy(answer->payload, &values, sizeof values);
                payload = sizeof values;
            } else {
                answer->error = EINVAL; // what the kernel answers an ioctl it does not know
            }
        }
        // Sent after emu.mutex is let go, so a client that is slow to receive does not hold up the
        // others.
        if (!send_answer(fd, *answer, payload) || call->op == CHIP_WIRE_RELEASE) {
            break;
        }
    }
    release(emu, request);
}

EmuChip *find_chip(ChipEmulator &emu, uint32_t number) {
    for (EmuChip &chip : emu.chips) {
        if (chip.number == number) {
            return &chip;
        }
    }
    return nullptr;
}

// An ioctl's struct as it goes back to the program.
template <class Struct> int answer_with(const Struct &value, uint8_t *payload, size_t &bytes) {
    std::memcpy(payload, &value, sizeof value);
    bytes = sizeof value;
    return 0;
}

// An ioctl on a chip's fd; `fds` gets a new request's descriptors.
int chip_ioctl(ChipEmulator &emu, EmuChip &chip, uint32_t cmd, uint8_t *payload,
               size_t &payload_bytes, int fds[2]) {
    bool v2 = cmd == GPIO_V2_GET_LINEINFO_IOCTL || cmd == GPIO_V2_GET_LINE_IOCTL ||
              cmd == GPIO_V2_GET_LINEINFO_WATCH_IOCTL;
    // Imitates a kernel without the v2 interface, whose calls fail with the configured error while
    // the chip info still works.
    if (v2 && emu.config.no_v2_errno != 0) {
        return emu.config.no_v2_errno;
    }
    if (cmd == GPIO_GET_CHIPINFO_IOCTL) {
        gpiochip_info info{};
        std::snprintf(info.name, sizeof info.name, "gpiochip%u", chip.number);
        std::snprintf(info.label, sizeof info.label, "%s", chip.label.c_str());
        info.lines = static_cast<uint32_t>(chip.lines.size());
        return answer_with(info, payload, payload_bytes);
    }
    if (cmd == GPIO_V2_GET_LINEINFO_IOCTL) {
        gpio_v2_line_info asked;
        std::memcpy(&asked, payload, sizeof asked);
        if (!all_zero(asked.padding, sizeof asked.padding) || asked.offset >= chip.lines.size()) {
            return EINVAL;
        }
        return answer_with(line_info(emu, chip, asked.offset), payload, payload_bytes);
    }
    if (cmd == GPIO_V2_GET_LINE_IOCTL) {
        gpio_v2_line_request ask;
        std::memcpy(&ask, payload, sizeof ask);
        int error = get_line(emu, chip, ask, fds);
        if (error != 0) {
            // The consumer is printed with a length limit because a refused request may not have
            // had its final zero byte put in.
            log_event("chip", "op=request chip=%u lines=%u consumer=%.31s res=%s", chip.number,
                      ask.num_lines > 0 ? ask.offsets[0] : 0, ask.consumer, errno_name(error));
            return error;
        }
        ask.fd = -1; // the shim puts the program's descriptor here
        return answer_with(ask, payload, payload_bytes);
    }
    return EINVAL;
}

// The body of a connection's thread. A connection stands for one open chip at a time: ioctls
// before a successful open get EINVAL, and a failed open drops the chip opened before.
void serve_connection(ChipEmulator &emu, int fd) {
    auto call = std::make_unique<chip_wire_call>();
    auto answer = std::make_unique<chip_wire_answer>();
    EmuChip *chip = nullptr;
    while (receive_call(fd, *call, *answer)) {
        size_t payload = 0;
        int fds[2] = {-1, -1};
        {
            std::lock_guard lock(emu.mutex);
            catch_up(emu);
            if (call->op == CHIP_WIRE_LIST) {
                chip_wire_listing listing{};
                listing.mode = CHIP_WIRE_MODE;
                listing.denied = emu.config.no_permission;
                for (const EmuChip &c : emu.chips) {
                    listing.numbers[listing.count++] = c.number;
                }
                std::memcpy(answer->payload, &listing, sizeof listing);
                payload = sizeof listing;
            } else if (call->op == CHIP_WIRE_OPEN) {
                EmuChip *wanted = find_chip(emu, call->arg);
                answer->error = wanted == nullptr ? ENOENT : emu.config.no_permission ? EACCES : 0;
                chip = answer->error == 0 ? wanted : nullptr;
                log_event("chip", "op=open chip=%u res=%s", call->arg, errno_name(answer->error));
            } else if (call->op == CHIP_WIRE_IOCTL && chip != nullptr) {
                std::memcpy(answer->payload, call->payload, sizeof call->payload);
                answer->error = chip_ioctl(emu, *chip, call->arg, answer->payload, payload, fds);
            } else {
                answer->error = EINVAL;
            }
        }
        bool sent = send_answer(fd, *answer, payload, fds[0] >= 0 ? fds : nullptr);
        // The message holds its own references to the descriptors, so our copies must go. If one
        // stayed open, the client's close would not reach serve_request() as end of file and the
        // lines would stay taken. If the send failed, closing them here ends the new request the
        // same way.
        for (int client_end : fds) {
            if (client_end >= 0) {
                close(client_end);
            }
        }
        if (!sent) {
            break;
        }
    }
    close_tracked(emu, fd);
}

// Waits for connections and the stop pipe together, as a plain accept could not be interrupted by
// chip_stop(). The pipe is looked at first, so no connection is accepted once a stop was asked
// for.
void accept_loop(ChipEmulator &emu) {
    for (;;) {
        pollfd fds[2] = {{emu.listen_fd, POLLIN, 0}, {emu.stop_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        int fd = accept4(emu.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        track_fd(emu, fd);
        start_thread(emu, [&emu, fd] { serve_connection(emu, fd); });
    }
}

} // namespace

// Builds the chips, opens the socket and starts the threads. On failure it returns null with the
// reason in error, before any thread runs or the observer is set. On success the caller owns the
// emulator and gives it back through chip_stop(); line has to outlive it.
ChipEmulator *chip_start(Line &line, const ChipConfig &config, std::string &error) {
    auto emu = std::make_unique<ChipEmulator>();
    emu->line = &line;
    emu->config = config;
    // A stream of its own, so that the sensor's timing spread stays as the seed has it.
    emu->rng = Rng{config.seed ^ 0xC41Bull};
    for (const BoardChip &board_chip : layout_chips(config.layout)) {
        EmuChip chip;
        chip.number = board_chip.number;
        chip.label = board_chip.label;
        chip.header = board_chip.header;
        chip.interrupts = board_chip.interrupts;
        chip.lines.resize(board_chip.lines);
        // A layout may name fewer lines than the chip has; the rest keep an empty name.
        for (unsigned i = 0; i < board_chip.lines && i < board_chip.names.size(); ++i) {
            chip.lines[i].name = board_chip.names[i];
        }
        emu->chips.push_back(std::move(chip));
    }
    for (const ChipUsedLine &used : config.used) {
        EmuChip *chip = find_chip(*emu, used.chip);
        if (chip == nullptr || used.line >= chip->lines.size()) {
            error = "no line " + std::to_string(used.line) + " on gpiochip" +
                    std::to_string(used.chip) + " of layout " + config.layout;
            return nullptr;
        }
        chip->lines[used.line].other_consumer = used.consumer;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the field is refused too, which leaves room for the final zero byte.
    if (config.socket_path.size() >= sizeof address.sun_path) {
        error = "chip socket path too long: " + config.socket_path;
        return nullptr;
    }
    std::memcpy(address.sun_path, config.socket_path.c_str(), config.socket_path.size());
    // A socket file left by an earlier run would make bind() fail.
    unlink(config.socket_path.c_str());
    emu->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (emu->listen_fd < 0 ||
        bind(emu->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(emu->listen_fd, kListenBacklog) != 0 || pipe2(emu->stop_pipe, O_CLOEXEC) != 0) {
        error = "cannot listen on chip socket " + config.socket_path + ": " + std::strerror(errno);
        if (emu->listen_fd >= 0) {
            close(emu->listen_fd);
        }
        return nullptr;
    }
    {
        std::lock_guard lock(line.mutex);
        // Set under the line's mutex, as the line model may be running already. Edges reported
        // before the delivery thread starts wait in raw_edges.
        line.level_observer = on_level_change;
        line.level_observer_context = emu.get();
    }
    emu->delivery = std::thread(delivery_loop, std::ref(*emu));
    emu->acceptor = std::thread(accept_loop, std::ref(*emu));
    log_event("chip", "op=listen layout=%s chips=%zu arming_ns=%lld latency_ns=%lld",
              config.layout.c_str(), emu->chips.size(),
              static_cast<long long>(config.board.arming_ns),
              static_cast<long long>(config.board.latency_ns));
    return emu.release();
}

// Stops in an order that leaves nobody using what is taken away: first the acceptor, so no
// connection is added, then the serving threads, then the observer and at last the delivery
// thread. A null pointer is accepted.
void chip_stop(ChipEmulator *emu) {
    if (emu == nullptr) {
        return;
    }
    char byte = 1;
    ssize_t ignored = write(emu->stop_pipe[1], &byte, 1);
    (void)ignored;
    emu->acceptor.join();
    // Closed after the join, because the acceptor polls this descriptor until it ends.
    close(emu->listen_fd);
    unlink(emu->config.socket_path.c_str());
    {
        std::lock_guard lock(emu->threads_mutex);
        emu->closing = true;
        for (int fd : emu->live_fds) {
            // Shutting a socket down makes a blocked receive return, so its thread leaves its loop
            // and closes the descriptor itself.
            shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined one at a time: a thread that ends may not start another now.
    for (;;) {
        ServingThread serving;
        {
            std::lock_guard lock(emu->threads_mutex);
            if (emu->threads.empty()) {
                break;
            }
            // The entry is taken out under the lock but joined without it, since an ending thread
            // needs threads_mutex in close_tracked(). A request thread that a connection starts in
            // the meantime is found by a later pass.
            serving = std::move(emu->threads.back());
            emu->threads.pop_back();
        }
        serving.thread.join();
    }
    {
        std::lock_guard lock(emu->line->mutex);
        // Taking the line's mutex waits for a callback in progress, so none can reach the emulator
        // after this and it can be deleted.
        emu->line->level_observer = nullptr;
    }
    {
        std::lock_guard lock(emu->edge_mutex);
        emu->stopping = true;
        emu->edge_wake.notify_all();
    }
    emu->delivery.join();
    close(emu->stop_pipe[0]);
    close(emu->stop_pipe[1]);
    delete emu;
}
