// The emulated kernel GPIO character device, spoken to in uAPI v2 from this
// process, which runs with the chip shim preloaded: the layouts as /dev
// shows them, the kernel's checks of every request, the event buffer's
// rules, the board's interrupt timing, and the sensor answering a start
// signal driven through a chip as it answers one through the daemon.
#include <gtest/gtest.h>

#include "sim_fixture.h"

#include <linux/gpio.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Offset of the sensor's line on the header chip. The layout test reads the name of this same
// offset on both chips it opens.
constexpr unsigned kSensorLine = 4;
// Well above the 84 events one frame yields, so no event is dropped unless a test asks for a
// smaller buffer.
constexpr uint32_t kFrameBuffer = 256;
constexpr int64_t kStartLowNs = 2000000; // a DHT22's start signal, with room
// A frame lasts about 5 ms; waiting this long leaves room for a loaded machine.
constexpr auto kFrameWait = std::chrono::milliseconds(200);
// The midpoint of 26 and 70 us, about 20 us away from either pulse width.
constexpr int64_t kOneBitMinHighNs = 48000; // 0 bits stay high 26-28 us, 1 bits 70 us
constexpr size_t kFrameBits = 40;
// A contradictory pair, refused both as a request's own flags and inside a flags attribute.
constexpr uint64_t kInOut = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kBothEdges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// The pull-up keeps the line high when nothing drives it. Both edges are needed because a bit is
// the width of a high pulse, from a rise to the next fall.
constexpr uint64_t kListening =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | kBothEdges;

// Line events are stamped with the monotonic clock unless a flag picks another, and kListening
// picks none, so these times compare directly with timestamp_ns. Widening before the
// multiplication keeps it in 64 bits where time_t is narrower.
int64_t mono_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A simulator serving a layout, named to this process's shim while it lives.
struct ChipSim {
    qt::SimDaemon sim;
    explicit ChipSim(std::vector<std::string> args) : sim(std::move(args)) {
        // The simulator is a member, so it is already constructed when its socket is named. The
        // environment holds a single name, so only one ChipSim should live at a time.
        setenv("QUAVID_SIM_CHIPS", sim.chip_socket().c_str(), 1);
    }
    // The body runs before the member is destroyed: the name is withdrawn while the simulator
    // still exists, and later tests start with none set.
    ~ChipSim() { unsetenv("QUAVID_SIM_CHIPS"); }
};

// Every test gets the same sensor answer, so the bytes expected of a frame can be written out as
// constants. Options in `more` follow the common ones.
std::vector<std::string> layout_args(const std::string &layout,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--chip-layout", layout, "--answer", "dht22:24.5,65.2"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Returns -1 with errno set on failure; the tests that expect a refusal read errno right after the
// call.
int open_chip(unsigned number) {
    return open(("/dev/gpiochip" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
}

// A valid request for one line without attributes. Tests alter the returned copy to reach the case
// they want.
gpio_v2_line_request line_request(unsigned offset, uint64_t flags) {
    gpio_v2_line_request request;
    // Nonzero padding or a stray attribute count would get the request refused with EINVAL, so
    // every byte starts at zero.
    std::memset(&request, 0, sizeof request);
    request.offsets[0] = offset;
    request.num_lines = 1;
    std::strcpy(request.consumer, "QUAVID");
    request.config.flags = flags;
    request.event_buffer_size = kFrameBuffer;
    return request;
}

// The request's fd, or -errno.
int request_line(int chip_fd, gpio_v2_line_request request) {
    // The ioctl writes the new fd into this function's own copy, so the caller's request stays as
    // it was. Descriptors are never negative, which leaves negative results free to carry the
    // error.
    return ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) == 0 ? request.fd : -errno;
}

// Undoes request_line's encoding: -16 becomes 16, and a descriptor, 0 included, becomes 0 for
// success.
int errno_of(int result) {
    return result < 0 ? -result : 0;
}

// A failed ioctl is recorded as a test failure, but the function still returns the struct, so
// callers run on with whatever it holds.
gpio_v2_line_info line_info(int chip_fd, unsigned offset) {
    gpio_v2_line_info info;
    std::memset(&info, 0, sizeof info);
    info.offset = offset;
    EXPECT_EQ(ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info), 0) << std::strerror(errno);
    return info;
}

// Drains the request's event buffer without waiting for more, so the caller must first allow time
// for the frame to end. The descriptor stays non-blocking afterwards.
std::vector<gpio_v2_line_event> read_waiting(int request_fd) {
    fcntl(request_fd, F_SETFL, fcntl(request_fd, F_GETFL) | O_NONBLOCK);
    std::vector<gpio_v2_line_event> events;
    gpio_v2_line_event chunk[16];
    ssize_t got;
    // Each read takes at most 16 events, so the 84 of a whole frame need at least six reads before
    // the one that finds nothing.
    while ((got = read(request_fd, chunk, sizeof chunk)) > 0) {
        // Only whole events may be delivered; a partial one would make the division below cut it
        // off unnoticed.
        EXPECT_EQ(got % static_cast<ssize_t>(sizeof chunk[0]), 0);
        events.insert(events.end(), chunk, chunk + got / sizeof chunk[0]);
    }
    // The loop must have ended because the buffer ran dry; another read error shows up here.
    EXPECT_EQ(errno, EAGAIN);
    return events;
}

// The line as an output driving high, then the start signal: low, then
// one SET_CONFIG to an input with edges. Returns the time just before it.
int64_t start_signal(int request_fd, uint64_t listen_flags = kListening) {
    gpio_v2_line_values low{0, 1};
    EXPECT_EQ(ioctl(request_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &low), 0) << std::strerror(errno);
    // The sleep lasts at least this long, and longer on a loaded machine, so tests treat 2 ms as a
    // lower bound on the pulse.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kStartLowNs));
    gpio_v2_line_config listen;
    std::memset(&listen, 0, sizeof listen);
    listen.flags = listen_flags;
    // Read before the ioctl, since the sensor's edges may begin before the call returns. Every
    // event of the answer must therefore be stamped later than this.
    int64_t release_ns = mono_ns();
    // One call both stops driving the line and turns on edge detection. With two calls, the gap
    // between them could swallow the first edges of the response.
    EXPECT_EQ(ioctl(request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &listen), 0) << std::strerror(errno);
    return release_ns;
}

// Leaves the line idle high, which start_signal expects: its low pulse then begins with SET_VALUES
// and not earlier.
int request_output_high(int chip_fd, uint32_t buffer = kFrameBuffer) {
    gpio_v2_line_request request = line_request(kSensorLine, GPIO_V2_LINE_FLAG_OUTPUT);
    // The buffer size belongs to the request and cannot be changed by SET_CONFIG, so it is chosen
    // here, before any edge is being detected.
    request.event_buffer_size = buffer;
    request.config.num_attrs = 1;
    // Without this attribute an output starts at 0, and the line would fall as soon as it was
    // requested. `values` gives the level and `mask` the lines it applies to, both by index within
    // the request.
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 1;
    request.config.attrs[0].mask = 1;
    return request_line(chip_fd, request);
}

// The frame's bytes from both edges' events: each bit is the width of a
// high pulse; the first high pulse is the sensor's response.
std::string bytes_from_events(const std::vector<gpio_v2_line_event> &events) {
    // Only a rise directly followed by a fall counts as a pulse, so a lost edge changes the count
    // or merges pulses.
    std::vector<int64_t> highs;
    // Comparing i + 1 with the size keeps an empty list out of the loop, where size() - 1 would
    // wrap around.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        if (events[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE &&
            events[i + 1].id == GPIO_V2_LINE_EVENT_FALLING_EDGE) {
            highs.push_back(
                static_cast<int64_t>(events[i + 1].timestamp_ns - events[i].timestamp_ns));
        }
    }
    // 41 pulses are expected: the response and 40 bits. Any other count is returned as text, which
    // can never equal a byte string, so the caller's comparison fails and shows the number.
    if (highs.size() != kFrameBits + 1)
        return "high pulses: " + std::to_string(highs.size());
    uint8_t bytes[5] = {};
    for (size_t bit = 0; bit < kFrameBits; ++bit) {
        // Index bit + 1 skips the response pulse. Bits arrive highest first: if only the seventh
        // pulse of a byte is long, 0x80 >> 6 gives 0x02.
        if (highs[bit + 1] > kOneBitMinHighNs)
            bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    // Five pairs of digits, four commas and the terminator take 15 characters.
    char text[16];
    std::snprintf(text, sizeof text, "%02X,%02X,%02X,%02X,%02X", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4]);
    return text;
}

// Lists the chips as a program scanning /dev would find them. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> dev_chips() {
    std::vector<std::string> names;
    DIR *dev = opendir("/dev");
    if (dev == nullptr)
        return names;
    while (dirent *entry = readdir(dev)) {
        if (std::strncmp(entry->d_name, "gpiochip", 8) == 0)
            names.push_back(entry->d_name);
    }
    closedir(dev);
    // Directory order is unspecified. The sort is by text, so gpiochip10 would come before
    // gpiochip2, and the expected lists must be written in that order.
    std::sort(names.begin(), names.end());
    return names;
}

// Checks the precondition of all the other tests. Under QEMU's user-mode emulation the preload may
// be passed in QEMU_SET_ENV instead, so either variable will do.
TEST(ChipEmuTest, ShimIsPreloaded) {
    const char *preload = std::getenv("LD_PRELOAD");
    const char *qemu = std::getenv("QEMU_SET_ENV");
    EXPECT_TRUE((preload != nullptr && std::strstr(preload, "quavid_chip_shim") != nullptr) ||
                (qemu != nullptr && std::strstr(qemu, "quavid_chip_shim") != nullptr))
        << "run this test through ctest, which preloads the chip shim";
    // No ChipSim is alive here, so the listing is the machine's own /dev, which must have no GPIO
    // chips for this to hold.
    EXPECT_TRUE(dev_chips().empty()) << "no simulator named: /dev as it is";
}

// What one layout must show. The second chip proves that label, line count and line names follow
// the chip that was opened.
struct LayoutCase {
    std::string layout;
    std::vector<std::string> chips; // as /dev lists them
    unsigned header_chip;
    unsigned header_lines;
    std::string header_label;
    std::string line4_name; // of the header chip
    unsigned other_chip;
    std::string other_label;
    unsigned other_lines;
    std::string other_line4_name;
};

TEST(ChipEmuTest, LayoutsAsDevShowsThem) {
    // The two Pi 5 layouts hold the same header chip under different numbers, 4 and 0, so a number
    // alone does not identify it; the label pinctrl-rp1 does.
    const LayoutCase cases[] = {
        {"pi4",
         {"gpiochip0", "gpiochip1"},
         0,
         58,
         "pinctrl-bcm2711",
         "GPIO_GCLK",
         1,
         "raspberrypi-exp-gpio",
         8,
         "VDD_SD_IO_SEL"},
        {"pi5-old",
         {"gpiochip0", "gpiochip1", "gpiochip2", "gpiochip3", "gpiochip4"},
         4,
         54,
         "pinctrl-rp1",
         "GPIO4",
         0,
         "gpio-brcmstb@107d508500",
         32,
         "2712_BOOT_SCLK"},
        {"pi5-new",
         {"gpiochip0", "gpiochip10", "gpiochip11", "gpiochip12", "gpiochip13"},
         0,
         54,
         "pinctrl-rp1",
         "GPIO4",
         10,
         "gpio-brcmstb@107d508500",
         32,
         "2712_BOOT_SCLK"},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.layout);
        // Lives for one pass of the loop, so each layout is gone before the next simulator is
        // named.
        ChipSim chips(layout_args(c.layout));
        EXPECT_EQ(dev_chips(), c.chips);
        struct stat st {};
        ASSERT_EQ(stat(("/dev/gpiochip" + std::to_string(c.header_chip)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // The mask removes the file type and leaves the permission bits: read and write for owner
        // and group, nothing for others.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // Compared by name, since the group's number differs between systems. The group must exist
        // in this machine's database, or the lookup gives null.
        group *owner = getgrgid(st.st_gid);
        ASSERT_NE(owner, nullptr);
        EXPECT_STREQ(owner->gr_name, "gpio");
        // None of the three layouts has a chip 7, so both stat and open must report it missing.
        EXPECT_NE(stat("/dev/gpiochip7", &st), 0);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(open_chip(7), -1);
        EXPECT_EQ(errno, ENOENT);

        struct Expected {
            unsigned number, lines;
            std::string label, line4;
        };
        for (const Expected &e :
             {Expected{c.header_chip, c.header_lines, c.header_label, c.line4_name},
              Expected{c.other_chip, c.other_lines, c.other_label, c.other_line4_name}}) {
            int fd = open_chip(e.number);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            gpiochip_info info{};
            ASSERT_EQ(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
            EXPECT_EQ(std::string(info.name), "gpiochip" + std::to_string(e.number));
            EXPECT_EQ(info.label, e.label);
            EXPECT_EQ(info.lines, e.lines);
            gpio_v2_line_info line = line_info(fd, kSensorLine);
            EXPECT_EQ(line.name, e.line4);
            // Nothing has requested the line in this fresh simulator, so it must be reported free.
            EXPECT_EQ(line.flags & GPIO_V2_LINE_FLAG_USED, 0u);
            close(fd);
        }
    }
}

// `change` edits a request that would be granted as it stands, so the one edit is what explains
// the errno. An expected 0 means the request is granted.
struct RequestCase {
    const char *what;
    std::function<void(gpio_v2_line_request &)> change;
    int expected_errno;
};

TEST(ChipEmuTest, RequestsAreCheckedAsTheKernelChecksThem) {
    // Builds an edit that replaces all the flags, kListening included. The inner lambda copies f,
    // since it outlives this call.
    auto flags = [](uint64_t f) { return [f](gpio_v2_line_request &r) { r.config.flags = f; }; };
    const RequestCase cases[] = {
        {"an input with pull-up and both edges", [](gpio_v2_line_request &) {}, 0},
        {"an output", flags(GPIO_V2_LINE_FLAG_OUTPUT), 0},
        {"as is, active low", flags(GPIO_V2_LINE_FLAG_ACTIVE_LOW), 0},
        {"request padding", [](gpio_v2_line_request &r) { r.padding[2] = 1; }, EINVAL},
        {"config padding", [](gpio_v2_line_request &r) { r.config.padding[0] = 1; }, EINVAL},
        {"attribute padding",
         [](gpio_v2_line_request &r) {
             // The id and mask are valid, so the nonzero padding alone must cause the refusal.
             r.config.num_attrs = 1;
             r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
             r.config.attrs[0].attr.padding = 1;
             r.config.attrs[0].mask = 1;
         },
         EINVAL},
        {"attribute id 0",
         [](gpio_v2_line_request &r) {
             // The id stays 0 from the zeroed request, while the mask names a real line.
             r.config.num_attrs = 1;
             r.config.attrs[0].mask = 1;
         },
         EINVAL},
        {"11 attributes", [](gpio_v2_line_request &r) { r.config.num_attrs = 11; }, EINVAL},
        {"no lines", [](gpio_v2_line_request &r) { r.num_lines = 0; }, EINVAL},
        {"65 lines", [](gpio_v2_line_request &r) { r.num_lines = 65; }, EINVAL},
        {"an offset beyond the chip", [](gpio_v2_line_request &r) { r.offsets[0] = 58; }, EINVAL},
        {"a line twice",
         [](gpio_v2_line_request &r) {
             // Both entries name the same line, so the second finds it taken by the request being
             // built: busy rather than invalid.
             r.num_lines = 2;
             r.offsets[1] = kSensorLine;
         },
         EBUSY},
        {"input and output", flags(kInOut), EINVAL},
        {"edges without input", flags(GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING),
         EINVAL},
        {"edges without a direction", flags(GPIO_V2_LINE_FLAG_EDGE_FALLING), EINVAL},
        {"open drain on an input", flags(GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN),
         EINVAL},
        {"open drain and open source",
         flags(GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN |
               GPIO_V2_LINE_FLAG_OPEN_SOURCE),
         EINVAL},
        {"bias without a direction", flags(GPIO_V2_LINE_FLAG_BIAS_PULL_UP), EINVAL},
        {"two biases",
         flags(GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
               GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN),
         EINVAL},
        {"two event clocks",
         flags(kListening | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
               GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE),
         EINVAL},
        {"the USED flag", flags(GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_USED), EINVAL},
        {"an unknown flag", flags(GPIO_V2_LINE_FLAG_INPUT | (1ull << 13)), EINVAL},
        {"a hardware timestamp engine", flags(kListening | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE),
         EOPNOTSUPP},
        {"an attribute overriding with bad flags",
         [](gpio_v2_line_request &r) {
             // The request's own flags remain valid; only the attribute's override for the line is
             // contradictory, so attributes must be checked as well.
             r.config.num_attrs = 1;
             r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
             r.config.attrs[0].attr.flags = kInOut;
             r.config.attrs[0].mask = 1;
         },
         EINVAL},
    };
    // This layout's chip 0 has 58 lines, offsets 0 to 57, which makes offset 58 in the table the
    // first one out of range.
    ChipSim chips(layout_args("pi4"));
    int fd = open_chip(0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that edits do not add up.
        gpio_v2_line_request request = line_request(kSensorLine, kListening);
        c.change(request);
        int result = request_line(fd, request);
        EXPECT_EQ(errno_of(result), c.expected_errno) << std::strerror(errno_of(result));
        // A granted request holds the line until it is closed. Left open, it would make the
        // following cases fail with EBUSY instead of their own errno.
        if (result >= 0)
            close(result);
    }
    // The request that chip 0 grants in the first case is made here on the other chip, so the
    // different result comes from the chip and not from the flags.
    int expander = open_chip(1);
    ASSERT_GE(expander, 0);
    EXPECT_EQ(errno_of(request_line(expander, line_request(0, kListening))), ENXIO)
        << "the firmware's expander raises no interrupts";
    close(expander);
    close(fd);
}

TEST(ChipEmuTest, LinesAreHeldUntilTheirRequestIsClosed) {
    ChipSim chips(layout_args("pi4", {"--chip-used", "0:17:dtoverlay-w1"}));
    int fd = open_chip(0);
    ASSERT_GE(fd, 0);
    gpio_v2_line_info other = line_info(fd, 17);
    EXPECT_NE(other.flags & GPIO_V2_LINE_FLAG_USED, 0u);
    EXPECT_STREQ(other.consumer, "dtoverlay-w1");
    EXPECT_EQ(errno_of(request_line(fd, line_request(17, kListening))), EBUSY);

    int held = request_line(fd, line_request(kSensorLine, kListening));
    ASSERT_GE(held, 0) << std::strerror(errno_of(held));
    gpio_v2_line_info info = line_info(fd, kSensorLine);
    // Exact equality: the line reports the requested flags plus USED, and nothing else.
    EXPECT_EQ(info.flags, GPIO_V2_LINE_FLAG_USED | kListening);
    EXPECT_STREQ(info.consumer, "QUAVID");
    // Holding the line gives this process no privilege: its own second request is refused like
    // anyone else's.
    EXPECT_EQ(errno_of(request_line(fd, line_request(kSensorLine, kListening))), EBUSY);

    // Closing the chip leaves the request working.
    close(fd);
    // The bits start at 0 so that the 1 expected below must have been written by the call.
    gpio_v2_line_values values{0, 1};
    EXPECT_EQ(ioctl(held, GPIO_V2_LINE_GET_VALUES_IOCTL, &values), 0);
    EXPECT_EQ(values.bits, 1u) << "pulled up";
    EXPECT_EQ(ioctl(held, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);
    EXPECT_EQ(errno, EPERM) << "setting an input";
    values.mask = 0;
    EXPECT_EQ(ioctl(held, GPIO_V2_LINE_GET_VALUES_IOCTL, &values), -1);
    EXPECT_EQ(errno, EINVAL) << "an empty mask";

    // No events yet: nothing to poll, a short read, an empty one.
    pollfd wait{held, POLLIN, 0};
    // A zero timeout makes poll answer at once; 0 means nothing is ready.
    EXPECT_EQ(poll(&wait, 1, 0), 0);
    // One byte short of an event. The size is refused before any waiting, which matters because
    // the descriptor is still blocking here.
    char small[sizeof(gpio_v2_line_event) - 1];
    EXPECT_EQ(read(held, small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
    // From here an empty buffer gives EAGAIN; a blocking read would hang the test, since no edge
    // is coming.
    fcntl(held, F_SETFL, O_NONBLOCK);
    gpio_v2_line_event event;
    EXPECT_EQ(read(held, &event, sizeof event), -1);
    EXPECT_EQ(errno, EAGAIN);

    close(held);
    // The first chip descriptor was closed above, so the line's state has to be read through a new
    // one.
    fd = open_chip(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(line_info(fd, kSensorLine).flags & GPIO_V2_LINE_FLAG_USED, 0u);
    int again = request_line(fd, line_request(kSensorLine, kListening));
    EXPECT_GE(again, 0) << "the closed request released the line";
    close(again);
    close(fd);
    std::vector<std::string> ops;
    for (const qt::SimChipOp &op : chips.sim.chip_ops())
        if (op.op == "request" || op.op == "release")
            ops.push_back(op.op + " " + op.res);
    EXPECT_EQ(ops, (std::vector<std::string>{"request EBUSY", "request 0", "request EBUSY",
                                             "release ", "request 0", "release "}));
}

// Each block has its own simulator, destroyed at the closing brace before the next is named.
TEST(ChipEmuTest, KernelsAndPermissionsThatRefuse) {
    {
        ChipSim chips(layout_args("pi5-new", {"--chip-no-v2"}));
        int fd = open_chip(0);
        ASSERT_GE(fd, 0);
        gpiochip_info info{};
        EXPECT_EQ(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0) << "v1 and v2 share it";
        gpio_v2_line_info line{};
        EXPECT_EQ(ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &line), -1);
        // ENOTTY marks an ioctl the kernel does not know, which a caller can tell apart from
        // EINVAL for a malformed request.
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(errno_of(request_line(fd, line_request(kSensorLine, kListening))), ENOTTY);
        close(fd);
    }
    {
        ChipSim chips(layout_args("pi5-new", {"--chip-no-permission"}));
        EXPECT_EQ(open_chip(0), -1);
        EXPECT_EQ(errno, EACCES);
        struct stat st {};
        ASSERT_EQ(stat("/dev/gpiochip0", &st), 0) << "stat needs no permission on the file";
        // The owning group can still be looked up after open was refused, so a program can name
        // the group whose members have access.
        EXPECT_STREQ(getgrgid(st.st_gid)->gr_name, "gpio");
    }
}

// Follows one exchange from both sides: the events read from the request must match what the
// simulator logged of the start signal and the bytes it sent.
TEST(ChipEmuTest, StartSignalThroughTheChipGetsTheSensorsAnswer) {
    ChipSim chips(layout_args("pi5-old"));
    int fd = open_chip(4);
    ASSERT_GE(fd, 0);
    int request = request_output_high(fd);
    ASSERT_GE(request, 0) << std::strerror(errno_of(request));
    // The request has its own descriptor, so the chip is not needed for the rest of the exchange.
    close(fd);
    int64_t release_ns = start_signal(request);
    pollfd wait{request, POLLIN, 0};
    // Returns as soon as the first event is readable, which is only the beginning of the frame;
    // the sleep below lets the rest arrive.
    EXPECT_EQ(poll(&wait, 1, 5000), 1) << "events wait";
    std::this_thread::sleep_for(kFrameWait);
    // Taken before the buffer is drained, so no event that is read may carry a later stamp.
    int64_t read_ns = mono_ns();
    std::vector<gpio_v2_line_event> events = read_waiting(request);
    close(request);

    std::vector<qt::SimStart> starts = chips.sim.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].answer, "dht22:24.5,65.2");
    // 65.2 % is sent as 652 = 0x028C and 24.5 C as 245 = 0x00F5. The last byte is the low byte of
    // their sum: 02 + 8C + 00 + F5 = 0x183, so 83.
    EXPECT_EQ(starts[0].bytes, "02,8C,00,F5,83");
    EXPECT_EQ(bytes_from_events(events), starts[0].bytes);
    // release, response low and high, 40 bits, the final rise: 43 rising and
    // 42 falling edges, the release's rise unreported (armed too late).
    EXPECT_EQ(events.size(), 84u);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        // Sequence numbers start at 1. With a single line in the request, the count per request
        // and the count per line must agree.
        EXPECT_EQ(events[i].seqno, i + 1);
        EXPECT_EQ(events[i].line_seqno, i + 1);
        EXPECT_EQ(events[i].offset, kSensorLine);
        EXPECT_GT(static_cast<int64_t>(events[i].timestamp_ns), release_ns);
        EXPECT_LT(static_cast<int64_t>(events[i].timestamp_ns), read_ns);
        if (i > 0) {
            EXPECT_GT(events[i].timestamp_ns, events[i - 1].timestamp_ns);
        }
    }
    std::vector<int64_t> pulses = qt::chip_start_pulses_ns(chips.sim.chip_ops(), 4, kSensorLine);
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_GE(pulses[0], kStartLowNs);
    // Both sides are compared in microseconds, so the tolerance is 1 ms.
    EXPECT_NEAR(static_cast<double>(pulses[0]) / 1000, static_cast<double>(starts[0].low_us), 1000)
        << "the chip's log and the sensor's agree on the start signal";
}

// One start signal through gpiochip0 of a Pi 4 and what came of it.
struct ChipFrame {
    std::vector<gpio_v2_line_event> events;
    int64_t release_ns = 0;
    int64_t read_ns = 0;
    bool ready_early = false; // an event could be read within kEarlyPollMs of the release
    std::vector<qt::SimChipOp> ops;
};

constexpr int kEarlyPollMs = 20;

// Runs a whole exchange on a board with the given options. The simulator ends when the function
// returns, so events and log are copied into the result first.
ChipFrame chip_frame(const std::vector<std::string> &board, uint32_t buffer = kFrameBuffer) {
    ChipFrame frame;
    ChipSim chips(layout_args("pi4", board));
    int fd = open_chip(0);
    EXPECT_GE(fd, 0);
    int request = request_output_high(fd, buffer);
    close(fd);
    EXPECT_GE(request, 0) << std::strerror(errno_of(request));
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so the early return keeps a bad descriptor out of the calls below.
    if (request < 0)
        return frame;
    frame.release_ns = start_signal(request);
    pollfd wait{request, POLLIN, 0};
    // Anything but a timeout counts as ready, including an error from poll.
    frame.ready_early = poll(&wait, 1, kEarlyPollMs) != 0;
    std::this_thread::sleep_for(kFrameWait);
    frame.read_ns = mono_ns();
    frame.events = read_waiting(request);
    close(request);
    // Read after the request is closed but while the simulator is still running to answer.
    frame.ops = chips.sim.chip_ops();
    return frame;
}

// Gives one gap fewer than there are events, and none for an empty list or a single event.
std::vector<int64_t> gaps_ns(const std::vector<gpio_v2_line_event> &events) {
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < events.size(); ++i)
        gaps.push_back(static_cast<int64_t>(events[i].timestamp_ns - events[i - 1].timestamp_ns));
    return gaps;
}

size_t count_ops(const ChipFrame &frame, const std::string &op) {
    return static_cast<size_t>(std::count_if(frame.ops.begin(), frame.ops.end(),
                                             [&](const qt::SimChipOp &o) { return o.op == op; }));
}

// A line's edges alternate, so two neighbours with the same direction mean that an edge was lost
// or a direction misread.
size_t repeated_directions(const std::vector<gpio_v2_line_event> &events) {
    size_t repeats = 0;
    for (size_t i = 1; i < events.size(); ++i)
        repeats += events[i].id == events[i - 1].id;
    return repeats;
}

constexpr size_t kFrameEvents = 84; // both edges of a frame, the release's rise unreported

TEST(ChipEmuTest, FullBufferDropsTheOldestAndTheSeqnosShowTheGap) {
    constexpr uint32_t kSmallBuffer = 16;
    ChipFrame frame = chip_frame({}, kSmallBuffer);
    ASSERT_EQ(frame.events.size(), kSmallBuffer);
    for (size_t i = 0; i < frame.events.size(); ++i) {
        // 84 edges into 16 places keep the last 16: seqno runs from 84 - 16 + 1 = 69 up to 84.
        EXPECT_EQ(frame.events[i].seqno, kFrameEvents - kSmallBuffer + 1 + i);
        EXPECT_EQ(frame.events[i].line_seqno, frame.events[i].seqno);
    }
    // One logged overflow for each dropped event, 84 - 16 = 68.
    EXPECT_EQ(count_ops(frame, "overflow"), kFrameEvents - kSmallBuffer);
}

TEST(ChipEmuTest, ArmingDelayHidesTheFirstEdges) {
    constexpr int64_t kArmingNs = 200000;
    ChipFrame frame = chip_frame({"--chip-arming-us", "200"});
    ASSERT_FALSE(frame.events.empty());
    EXPECT_LT(frame.events.size(), kFrameEvents);
    // release_ns was read before detection was requested, so the arming delay cannot have ended
    // earlier than this sum.
    EXPECT_GE(static_cast<int64_t>(frame.events[0].timestamp_ns), frame.release_ns + kArmingNs);
    EXPECT_EQ(frame.events[0].seqno, 1u) << "unreported, not dropped";
}

TEST(ChipEmuTest, LatencySpreadsTimestampsWithinItsBound) {
    // The same seed gives the same frame; only the board differs.
    ChipFrame exact = chip_frame({"--chip-latency-us", "0"});
    // Losses and directions read from the level are switched off, so both runs yield all 84 events
    // and their gaps can be compared index by index.
    ChipFrame late = chip_frame(
        {"--chip-latency-us", "20", "--chip-lost-edges", "0", "--chip-level-direction", "0"});
    ASSERT_EQ(exact.events.size(), kFrameEvents);
    ASSERT_EQ(late.events.size(), kFrameEvents);
    std::vector<int64_t> exact_gaps = gaps_ns(exact.events);
    std::vector<int64_t> late_gaps = gaps_ns(late.events);
    int64_t widest = 0;
    for (size_t i = 0; i < exact_gaps.size(); ++i)
        widest = std::max(widest, std::abs(late_gaps[i] - exact_gaps[i]));
    // Some gap must have moved, or the latency option would have had no effect.
    EXPECT_GT(widest, 0);
    // A gap changes by the difference of its two delays. With stamps 0 and 20 us late it grows by
    // 20 us, and the other way round it shrinks by 20; the extra 1000 ns covers rounding to the
    // grid.
    EXPECT_LE(widest, 20000 + 1000) << "each stamp late by 0 to 20 us, on a 1 us grid";
    EXPECT_EQ(repeated_directions(late.events), 0u);
}

TEST(ChipEmuTest, PendingInterruptsLoseEdgesAndReadTheirDirectionFromTheLevel) {
    // 40 us of latency outlasts a 0 bit's high pulse (20-30 us).
    ChipFrame lossy = chip_frame({"--chip-latency-us", "40"});
    EXPECT_GT(count_ops(lossy, "lost"), 0u);
    // Every edge is accounted for, either delivered or logged as lost.
    EXPECT_EQ(lossy.events.size() + count_ops(lossy, "lost"), kFrameEvents);
    // A rise handled only after the line has fallen again finds it low and is reported as a fall,
    // right behind the fall before it.
    EXPECT_GT(repeated_directions(lossy.events), 0u);
    for (size_t i = 0; i < lossy.events.size(); ++i)
        EXPECT_EQ(lossy.events[i].seqno, i + 1) << "a lost edge leaves no gap";
}

TEST(ChipEmuTest, AnEventIsNotReadableBeforeItsTime) {
    constexpr int64_t kOutlierNs = 50000000;
    // A million outliers per million makes every interrupt one, each 50000 us late, the same 50 ms
    // as kOutlierNs. Losses are off so that the whole frame still arrives.
    ChipFrame frame = chip_frame({"--chip-outliers-per-million", "1000000", "--chip-outlier-us",
                                  "50000", "--chip-lost-edges", "0"});
    // The early poll gives up after 20 ms, well before the first event is due at 50 ms.
    EXPECT_FALSE(frame.ready_early) << "every interrupt runs 50 ms late";
    ASSERT_EQ(frame.events.size(), kFrameEvents);
    for (const gpio_v2_line_event &event : frame.events) {
        // The delay is part of the timestamp itself and not only of the moment the event becomes
        // readable.
        EXPECT_GT(static_cast<int64_t>(event.timestamp_ns), frame.release_ns + kOutlierNs);
        EXPECT_LT(static_cast<int64_t>(event.timestamp_ns), frame.read_ns);
    }
}

} // namespace
