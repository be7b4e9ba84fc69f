// The chip path: the sensor's line on a kernel GPIO chip, through the GPIO
// character device's uAPI v2 (<linux/gpio.h>), with no daemon.
//
// The line is held for the reader's life. Between readings it is an input
// with pull-up and edge detection. The start signal makes it an output
// driving low, and one reconfiguration makes it an edge-detecting input
// again: the kernel's documented way to turn a line around without
// releasing it. A thread of the pin's own reads the kernel's events as they
// come, so that its buffer never overflows whatever the reading callback is
// waiting for; the reading thread decodes the answer from them after its
// wait, by the kernel's timestamps.

#include "frame.h"
#include "pin.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kConsumer[] = "QUAVID";
constexpr char kDevDir[] = "/dev";
constexpr char kChipPrefix[] = "gpiochip";
constexpr char kAuto[] = "auto";

// The chips that drive a Raspberry Pi's header, by label: on them line N is
// GPIO N. Their numbers differ between boards and kernels.
constexpr const char *kHeaderChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// A frame is 41-43 rising edges, twice that with both edges; the kernel's
// default buffer of 16 would drop its oldest events whenever the event
// thread is slow to be scheduled.
constexpr uint32_t kEventBufferEvents = 256;
// Events read at once, and kept per answer: a noisy line cannot grow the
// capture without bound.
constexpr size_t kEventsPerRead = 64;
constexpr size_t kCapturedEdgesMax = 1024;

constexpr double kNsPerS = 1e9;

constexpr uint64_t kEdgeFlags =
    GPIO_V2_LINE_FLAG_EDGE_RISING | (kChipBothEdges ? GPIO_V2_LINE_FLAG_EDGE_FALLING : 0);
// The README still asks for the resistor: the bias is best effort.
constexpr uint64_t kListeningFlags =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | kEdgeFlags;

struct ChipPin {
    Pin base;
    std::string path;
    int chip_fd;
    // The power line is found as the sensor's was: by number on a header
    // chip or a chip given by path, by name after `auto` found the line so.
    bool by_name;
    int request_fd;
    int power_fd;
    int stop_fd;
    bool events_running;
    pthread_t events;

    // The capture of the latest start signal's answer, filled by the event
    // thread, taken by the reading thread.
    std::mutex mutex;
    bool capturing;
    std::vector<FrameEdge> edges;
    uint64_t release_ns;
    // The monotonic clock and the wall clock read together just after the
    // release, which turn an event's timestamp into the time of day.
    uint64_t pair_ns;
    double pair_wall_s;
};

ChipPin *as_chip(Pin *pin) {
    return reinterpret_cast<ChipPin *>(pin);
}

std::string errno_text(int error) {
    return strerror(error);
}

// Why a chip cannot be opened, with what the user can do about it.
std::string open_failure(const std::string &path, int error) {
    std::string text = "cannot open the GPIO chip " + path + ": ";
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        return text + "there is no such chip (gpiodetect lists the chips there are)";
    if (error != EACCES && error != EPERM)
        return text + errno_text(error);
    std::string group = "the chip's group";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (const struct group *g = getgrgid(st.st_gid))
            group = std::string("group ") + g->gr_name;
    }
    return text + "permission denied; the user needs " + group +
           ", which owns the chip (gpio on Raspberry Pi OS: sudo usermod -aG gpio $USER, then log "
           "in again)";
}

std::string no_uapi_v2(const std::string &path) {
    return path + ": the kernel lacks the GPIO character device's uAPI v2 (Linux 5.10 or later "
                  "needed)";
}

bool lacks_v2(int error) {
    return error == ENOTTY || error == EINVAL;
}

struct Chip {
    std::string path;
    int fd = -1;
    gpiochip_info info{};
};

// `open_errno`, where given, gets why the chip could not be opened, or 0.
bool open_chip(const std::string &path, Chip &chip, std::string &error, int *open_errno = nullptr) {
    chip.path = path;
    chip.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int why = chip.fd < 0 ? errno : 0;
    if (open_errno)
        *open_errno = why;
    if (chip.fd < 0) {
        error = open_failure(path, why);
        return false;
    }
    if (ioctl(chip.fd, GPIO_GET_CHIPINFO_IOCTL, &chip.info) != 0) {
        error = path + " is not a GPIO chip: " + errno_text(errno);
        close(chip.fd);
        chip.fd = -1;
        return false;
    }
    return true;
}

bool line_info(const Chip &chip, unsigned offset, gpio_v2_line_info &info, std::string &error) {
    memset(&info, 0, sizeof info);
    info.offset = offset;
    if (ioctl(chip.fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0)
        return true;
    const int why = errno;
    error = lacks_v2(why) ? no_uapi_v2(chip.path)
                          : "cannot read line " + std::to_string(offset) + " of " + chip.path +
                                ": " + errno_text(why);
    return false;
}

std::string in_use(const Chip &chip, unsigned offset, const gpio_v2_line_info &info) {
    const std::string consumer = info.consumer[0]
                                     ? std::string("\"") + info.consumer + "\""
                                     : std::string("another program, which gave no name");
    return chip.path + ": line " + std::to_string(offset) + " is in use by " + consumer;
}

bool check_offset(const Chip &chip, int line, std::string &error) {
    if (line >= 0 && static_cast<uint32_t>(line) < chip.info.lines)
        return true;
    error = chip.path + " (" + chip.info.label + ") has " + std::to_string(chip.info.lines) +
            " lines, 0-" + std::to_string(chip.info.lines ? chip.info.lines - 1 : 0) +
            ": there is no line " + std::to_string(line);
    return false;
}

// Requests one line with `config`; the request's fd, or -1 with the reason.
int request_line(const Chip &chip, unsigned offset, const gpio_v2_line_config &config,
                 uint32_t event_buffer, std::string &error) {
    gpio_v2_line_info info;
    if (!line_info(chip, offset, info, error))
        return -1;
    if (info.flags & GPIO_V2_LINE_FLAG_USED) {
        error = in_use(chip, offset, info);
        return -1;
    }
    gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = offset;
    request.num_lines = 1;
    snprintf(request.consumer, sizeof request.consumer, "%s", kConsumer);
    request.config = config;
    request.event_buffer_size = event_buffer;
    if (ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &request) == 0)
        return request.fd;
    const int why = errno;
    if (why == EBUSY && line_info(chip, offset, info, error))
        error = in_use(chip, offset, info);
    else if (lacks_v2(why))
        error = no_uapi_v2(chip.path);
    else
        error = "cannot request line " + std::to_string(offset) + " of " + chip.path + ": " +
                errno_text(why);
    return -1;
}

gpio_v2_line_config flags_config(uint64_t flags) {
    gpio_v2_line_config config;
    memset(&config, 0, sizeof config);
    config.flags = flags;
    return config;
}

gpio_v2_line_config output_config(int level) {
    gpio_v2_line_config config = flags_config(GPIO_V2_LINE_FLAG_OUTPUT);
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = level ? 1 : 0;
    config.attrs[0].mask = 1;
    return config;
}

bool is_header_chip(const Chip &chip) {
    return std::any_of(std::begin(kHeaderChipLabels), std::end(kHeaderChipLabels),
                       [&](const char *label) { return strcmp(chip.info.label, label) == 0; });
}

// The chip paths under /dev, by number.
std::vector<std::string> chip_paths() {
    std::vector<std::pair<long, std::string>> found;
    if (DIR *dir = opendir(kDevDir)) {
        while (const dirent *e = readdir(dir)) {
            const size_t prefix = strlen(kChipPrefix);
            if (strncmp(e->d_name, kChipPrefix, prefix) != 0 || !e->d_name[prefix])
                continue;
            char *end = nullptr;
            const long number = strtol(e->d_name + prefix, &end, 10);
            if (*end == '\0')
                found.emplace_back(number, std::string(kDevDir) + "/" + e->d_name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (const auto &f : found)
        paths.push_back(f.second);
    return paths;
}

// The line named GPIO<gpio> on `chip`: its offset, or -1.
int named_line(const Chip &chip, int gpio, std::string &error) {
    const std::string name = "GPIO" + std::to_string(gpio);
    for (uint32_t offset = 0; offset < chip.info.lines; ++offset) {
        gpio_v2_line_info info;
        if (!line_info(chip, offset, info, error))
            return -2;
        if (name == info.name)
            return static_cast<int>(offset);
    }
    return -1;
}

void close_chips(std::vector<Chip> &chips, const Chip *keep) {
    for (Chip &c : chips)
        if (c.fd >= 0 && (!keep || c.fd != keep->fd))
            close(c.fd);
}

// `auto`: a Raspberry Pi's header chip by its label, and its line `gpio`;
// else the one line named GPIO<gpio> on any chip. A line is never taken
// by its number alone: on some boards line 4 of the first chip is the boot
// flash's clock.
bool find_auto(int gpio, Chip &chip, int &offset, bool &by_name, std::string &error) {
    std::vector<Chip> chips;
    std::string denied; // the first chip that could not be opened for lack of rights
    for (const std::string &path : chip_paths()) {
        Chip c;
        std::string why;
        int open_errno = 0;
        if (open_chip(path, c, why, &open_errno))
            chips.push_back(c);
        else if (denied.empty() && (open_errno == EACCES || open_errno == EPERM))
            denied = why;
    }
    std::vector<const Chip *> header;
    for (const Chip &c : chips)
        if (is_header_chip(c))
            header.push_back(&c);
    if (header.size() == 1) {
        chip = *header[0];
        close_chips(chips, &chip);
        by_name = false;
        offset = gpio;
        if (check_offset(chip, gpio, error))
            return true;
        close(chip.fd);
        return false;
    }

    std::vector<std::pair<const Chip *, int>> named;
    for (const Chip &c : chips) {
        const int found = named_line(c, gpio, error);
        if (found == -2) {
            close_chips(chips, nullptr);
            return false;
        }
        if (found >= 0)
            named.emplace_back(&c, found);
    }
    if (header.empty() && named.size() == 1) {
        chip = *named[0].first;
        offset = named[0].second;
        by_name = true;
        close_chips(chips, &chip);
        return true;
    }

    std::string listed;
    for (const Chip &c : chips)
        listed += (listed.empty() ? "" : ", ") + c.path + " (" + c.info.label + ", " +
                  std::to_string(c.info.lines) + " lines)";
    close_chips(chips, nullptr);
    if (chips.empty() && !denied.empty()) {
        error = denied;
        return false;
    }
    const std::string name = "GPIO" + std::to_string(gpio);
    error = "--gpio-chip auto: ";
    if (chips.empty())
        error += "found no GPIO chip in /dev";
    else if (header.size() > 1)
        error += "found " + std::to_string(header.size()) +
                 " chips labelled as a Raspberry Pi's header among " + listed;
    else
        error += "found no chip labelled pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1 and " +
                 std::to_string(named.size()) + " lines named " + name + " among " + listed;
    error += "; give the chip's path, e.g. --gpio-chip /dev/gpiochip0 (gpioinfo lists the lines "
             "and their names)";
    return false;
}

void *event_thread(void *arg) {
    ChipPin *c = static_cast<ChipPin *>(arg);
    gpio_v2_line_event events[kEventsPerRead];
    for (;;) {
        pollfd fds[2] = {{c->request_fd, POLLIN, 0}, {c->stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (fds[1].revents)
            return nullptr;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return nullptr; // the line is gone; readings time out
        const ssize_t got = read(c->request_fd, events, sizeof events);
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return nullptr; // the line is gone; readings time out
        if (got <= 0)
            continue;
        const size_t count = static_cast<size_t>(got) / sizeof events[0];
        std::lock_guard<std::mutex> lock(c->mutex);
        for (size_t i = 0; i < count && c->capturing; ++i) {
            const gpio_v2_line_event &e = events[i];
            if (e.timestamp_ns < c->release_ns || c->edges.size() >= kCapturedEdgesMax)
                continue;
            c->edges.push_back(
                {e.timestamp_ns, e.id == GPIO_V2_LINE_EVENT_RISING_EDGE, e.line_seqno});
        }
    }
}

double chip_start_signal(Pin *pin, double low_s, bool wake_up) {
    ChipPin *c = as_chip(pin);
    gpio_v2_line_config low = output_config(0);
    ioctl(c->request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &low);
    pin_sleep(low_s);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        // A wake-up signal's answer is simply never decoded.
        c->capturing = !wake_up;
        c->edges.clear();
        c->release_ns = pin_monotonic_ns();
    }
    gpio_v2_line_config listening = flags_config(kListeningFlags);
    ioctl(c->request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &listening);
    const double wall = pin_wall_now();
    const uint64_t mono = pin_monotonic_ns();
    std::lock_guard<std::mutex> lock(c->mutex);
    c->pair_ns = mono;
    c->pair_wall_s = wall;
    return wall;
}

bool chip_answer(Pin *pin, PinAnswer *out) {
    ChipPin *c = as_chip(pin);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->capturing)
        return false;
    const FrameFromEdges frame = frame_from_edges(c->edges.data(), c->edges.size(), c->release_ns);
    if (!frame.found)
        return false;
    c->capturing = false;
    const double since_pair_s =
        static_cast<double>(static_cast<int64_t>(frame.answer_ns - c->pair_ns)) / kNsPerS;
    *out = {frame.bits, c->pair_wall_s + since_pair_s};
    return true;
}

// Requested as an output driving the supply on. Whether it drove that
// already the kernel cannot tell before the request, so the sensor is
// given its time to settle.
int chip_power_claim(Pin *pin, int gpio, int on_level, std::string &error) {
    ChipPin *c = as_chip(pin);
    Chip chip;
    chip.path = c->path;
    chip.fd = c->chip_fd;
    if (ioctl(chip.fd, GPIO_GET_CHIPINFO_IOCTL, &chip.info) != 0) {
        error = chip.path + ": " + errno_text(errno);
        return -1;
    }
    int offset = gpio;
    if (c->by_name) {
        offset = named_line(chip, gpio, error);
        if (offset == -1)
            error =
                chip.path + " has no line named GPIO" + std::to_string(gpio) + " for --power-gpio";
        if (offset < 0)
            return -1;
    } else if (!check_offset(chip, gpio, error)) {
        return -1;
    }
    c->power_fd =
        request_line(chip, static_cast<unsigned>(offset), output_config(on_level), 0, error);
    return c->power_fd < 0 ? -1 : 0;
}

void chip_power_write(Pin *pin, int level) {
    ChipPin *c = as_chip(pin);
    gpio_v2_line_values values;
    memset(&values, 0, sizeof values);
    values.bits = level ? 1 : 0;
    values.mask = 1;
    ioctl(c->power_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

int chip_lost(Pin *) {
    return 0;
}

void chip_close(Pin *pin) {
    ChipPin *c = as_chip(pin);
    if (c->events_running) {
        const uint64_t one = 1;
        if (write(c->stop_fd, &one, sizeof one) == sizeof one)
            pthread_join(c->events, nullptr);
    }
    for (int fd : {c->stop_fd, c->power_fd, c->request_fd, c->chip_fd})
        if (fd >= 0)
            close(fd);
    delete c;
}

constexpr PinOps kChipOps = {
    chip_start_signal, chip_answer, chip_power_claim, chip_power_write, chip_lost, chip_close,
};

} // namespace

Pin *pin_chip_open(const char *chip_arg, int line, std::string &error) {
    Chip chip;
    int offset = line;
    bool by_name = false;
    if (strcmp(chip_arg, kAuto) == 0) {
        if (!find_auto(line, chip, offset, by_name, error))
            return nullptr;
    } else if (!open_chip(chip_arg, chip, error)) {
        return nullptr;
    } else if (!check_offset(chip, line, error)) {
        close(chip.fd);
        return nullptr;
    }

    ChipPin *c = new (std::nothrow) ChipPin{};
    if (!c) {
        close(chip.fd);
        error = "out of memory";
        return nullptr;
    }
    c->base.ops = &kChipOps;
    c->path = chip.path;
    c->chip_fd = chip.fd;
    c->by_name = by_name;
    c->power_fd = -1;
    c->stop_fd = -1;
    c->request_fd = request_line(chip, static_cast<unsigned>(offset), flags_config(kListeningFlags),
                                 kEventBufferEvents, error);
    if (c->request_fd >= 0) {
        c->stop_fd = eventfd(0, EFD_CLOEXEC);
        if (c->stop_fd < 0 || fcntl(c->request_fd, F_SETFL, O_NONBLOCK) != 0)
            error = "cannot watch line " + std::to_string(offset) + " of " + chip.path + ": " +
                    errno_text(errno);
        else
            c->events_running = pthread_create(&c->events, nullptr, event_thread, c) == 0;
    }
    if (!c->events_running) {
        if (error.empty())
            error = "cannot start the thread that watches " + chip.path;
        chip_close(&c->base);
        return nullptr;
    }
    return &c->base;
}
