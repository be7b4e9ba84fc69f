// The simulated pigpio daemon, driven through Debian's real pigpiod_if2
// client library exactly as the logger drives the real daemon: start signal
// by gpio_write/set_mode, rising edges collected through callback_ex.
#include <gtest/gtest.h>

#include <pigpiod_if2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kStartLowS = 0.018;      // a DHT11-proof start signal
constexpr double kShortStartLowS = 0.001; // enough for a DHT22 only
constexpr long kStartLowUs = 18000;
constexpr long kLowSlackUs = 200000; // a loaded machine may sleep far too long
constexpr auto kPatience = milliseconds(10000);
constexpr auto kQuietAfterFrame = milliseconds(100); // to catch any edge too many
constexpr int kFrameEdges = 43;                      // release, response, 40 bits, final
constexpr uint32_t kOneBitMinGapUs = 100;            // 0 bits rise ~77 us apart, 1 bits ~120 us

// ---- the daemon as a child process ---------------------------------------

// Owns the daemon: a test that stops early still takes it down.
struct Sim {
    pid_t pid = -1;
    std::string dir;
    std::string port;
    std::string log_path() const { return dir + "/sim.log"; }
    Sim() = default;
    Sim(Sim &&other) noexcept
        : pid(std::exchange(other.pid, -1)), dir(std::move(other.dir)), port(other.port) {
        other.dir.clear();
    }
    Sim &operator=(Sim &&) = delete;
    ~Sim() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sim_test.XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

// Runs the daemon with stdout and stderr in files; argv is built before
// the fork so the child only execs.
// run_as: a user for the child to run as (0: as this process).
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path,
            const std::string &err_path, uid_t run_as = 0) {
    std::vector<char *> argv;
    std::string bin = SIM_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string &arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Nor does a crashed test leave a daemon behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (run_as != 0 &&
            (setresgid(run_as, run_as, run_as) != 0 || setresuid(run_as, run_as, run_as) != 0)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Sim start_sim(const std::vector<std::string> &extra_args, uid_t run_as = 0) {
    Sim sim;
    sim.dir = make_temp_dir();
    if (run_as != 0) {
        // The daemon writes its port file and log here as that user.
        std::filesystem::permissions(sim.dir, std::filesystem::perms::all);
    }
    std::vector<std::string> args = {"--port",          "0",     "--port-file",
                                     sim.dir + "/port", "--log", sim.log_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    sim.pid = spawn(args, sim.dir + "/stdout", sim.dir + "/stderr", run_as);
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        std::string port = read_file(sim.dir + "/port");
        if (!port.empty() && port.back() == '\n') {
            sim.port = port.substr(0, port.size() - 1);
            return sim;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "pigpiod-sim did not come up: " << read_file(sim.dir + "/stderr");
    return sim;
}

// Every run ends with SIGTERM, which must stop the daemon cleanly.
void stop_sim(Sim &sim) {
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(wait_exit(sim.pid), 0) << read_file(sim.dir + "/stderr");
        EXPECT_EQ(read_file(sim.dir + "/stdout"), "");
    }
    sim.pid = -1;
}

// ---- its log ---------------------------------------------------------------

struct Event {
    std::string kind; // second field: cmd, start, frame...
    std::string word; // a bare third field (cmd name, connect)
    std::map<std::string, std::string> kv;
    long long num(const std::string &key) const { return std::stoll(kv.at(key)); }
};

std::vector<Event> read_events(const Sim &sim, const std::string &kind) {
    std::vector<Event> events;
    std::istringstream lines(read_file(sim.log_path()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string wall;
        Event event;
        fields >> wall >> event.kind;
        // Seconds with exactly six decimals.
        EXPECT_EQ(wall.size() - wall.find('.'), 7u) << line;
        for (std::string field; fields >> field;) {
            size_t eq = field.find('=');
            if (eq == std::string::npos) {
                event.word = field;
            } else {
                event.kv[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
        if (event.kind == kind) {
            events.push_back(event);
        }
    }
    return events;
}

// Log lines can trail the reports they describe by a moment.
std::vector<Event> wait_events(const Sim &sim, const std::string &kind, size_t count) {
    std::vector<Event> events;
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        events = read_events(sim, kind);
        if (events.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return events;
}

// ---- a pigpiod_if2 client watching rising edges ---------------------------

struct Client {
    int pi = -1;
    int callback = -1;
    std::mutex mutex;
    std::vector<uint32_t> ticks;
    ~Client();
};

void on_edge(int, unsigned, unsigned level, uint32_t tick, void *user) {
    auto *client = static_cast<Client *>(user);
    std::lock_guard lock(client->mutex);
    if (level == 1) {
        client->ticks.push_back(tick);
    }
}

bool connect_client(Client &client, const Sim &sim, unsigned gpio) {
    std::string port = sim.port;
    client.pi = pigpio_start(nullptr, port.data());
    if (client.pi < 0) {
        return false;
    }
    client.callback = callback_ex(client.pi, gpio, RISING_EDGE, on_edge, &client);
    return client.callback >= 0;
}

void disconnect_client(Client &client) {
    if (client.pi >= 0) {
        callback_cancel(static_cast<unsigned>(client.callback));
        pigpio_stop(client.pi);
    }
    client.pi = -1;
}

Client::~Client() {
    disconnect_client(*this);
}

void send_start(Client &client, unsigned gpio, double low_s) {
    {
        std::lock_guard lock(client.mutex);
        client.ticks.clear();
    }
    ASSERT_EQ(gpio_write(client.pi, gpio, 0), 0);
    time_sleep(low_s);
    ASSERT_EQ(set_mode(client.pi, gpio, PI_INPUT), 0);
}

// Waits for `expected` rising edges, then a little longer for any extra.
std::vector<uint32_t> collect(Client &client, size_t expected) {
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        {
            std::lock_guard lock(client.mutex);
            if (client.ticks.size() >= expected) {
                break;
            }
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    std::this_thread::sleep_for(kQuietAfterFrame);
    std::lock_guard lock(client.mutex);
    return client.ticks;
}

// ---- what a frame should look like -----------------------------------------

using Bytes = std::vector<int>;

struct GapRange {
    uint32_t lo, hi;
};

// Gaps between consecutive rising edges of an unedited DHT frame.
std::vector<GapRange> frame_gaps(const Bytes &bytes) {
    std::vector<GapRange> gaps = {{110, 110}, {130, 130}}; // 30+80 after release, 80+50
    for (int bit = 0; bit < 40; ++bit) {
        bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
        gaps.push_back(one ? GapRange{120, 120} : GapRange{76, 78});
    }
    return gaps;
}

std::vector<uint32_t> gaps_of(const std::vector<uint32_t> &ticks) {
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) {
        gaps.push_back(ticks[i] - ticks[i - 1]); // modulo 2^32, as the reader does it
    }
    return gaps;
}

// The reference decoder: bits are the gaps after the release and response.
Bytes decode(const std::vector<uint32_t> &ticks) {
    Bytes bytes(5, 0);
    std::vector<uint32_t> gaps = gaps_of(ticks);
    for (int bit = 0; bit < 40 && bit + 2 < static_cast<int>(gaps.size()); ++bit) {
        if (gaps[bit + 2] > kOneBitMinGapUs) {
            bytes[bit / 8] |= 1 << (7 - bit % 8);
        }
    }
    return bytes;
}

void expect_gaps(const std::vector<uint32_t> &ticks, const std::vector<GapRange> &expected) {
    std::vector<uint32_t> gaps = gaps_of(ticks);
    ASSERT_EQ(gaps.size(), expected.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], expected[i].lo) << "gap " << i;
        EXPECT_LE(gaps[i], expected[i].hi) << "gap " << i;
    }
}

// ---- raw protocol ------------------------------------------------------------

constexpr uint32_t kCmdModes = 0, kCmdModeg = 1, kCmdRead = 3, kCmdWrite = 4, kCmdWdog = 9,
                   kCmdBr1 = 10, kCmdTick = 16, kCmdNb = 19, kCmdNoib = 99;
constexpr uint32_t kCmdNeverDefined = 200;

int raw_connect(const Sim &sim) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(sim.port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one command (with p3 extension bytes) and returns the answer's result
// after checking that the answer echoes cmd, p1 and p2. x86 and the Pi are
// both little-endian, as the protocol is.
int32_t raw_command(int fd, uint32_t cmd, uint32_t p1, uint32_t p2,
                    const std::string &extension = "") {
    uint32_t request[4] = {cmd, p1, p2, static_cast<uint32_t>(extension.size())};
    EXPECT_EQ(send(fd, request, sizeof request, MSG_NOSIGNAL), 16);
    if (!extension.empty()) {
        EXPECT_EQ(send(fd, extension.data(), extension.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(extension.size()));
    }
    uint32_t answer[4] = {};
    EXPECT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), 16);
    EXPECT_EQ(answer[0], cmd);
    EXPECT_EQ(answer[1], p1);
    EXPECT_EQ(answer[2], p2);
    return static_cast<int32_t>(answer[3]);
}

struct Report {
    uint16_t seqno, flags;
    uint32_t tick, levels;
};

// Reads reports off a notification stream until `count` arrived (or time
// ran out), then a little longer for any report too many.
std::vector<Report> read_reports(int fd, size_t count) {
    std::vector<Report> reports;
    auto deadline = Clock::now() + kPatience;
    bool quiet_wait = false;
    for (;;) {
        if (reports.size() >= count && !quiet_wait) {
            deadline = Clock::now() + kQuietAfterFrame;
            quiet_wait = true;
        }
        auto left = deadline - Clock::now();
        pollfd readable{fd, POLLIN, 0};
        int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(left).count());
        if (ms <= 0 || poll(&readable, 1, ms) <= 0) {
            return reports;
        }
        uint8_t bytes[12];
        if (recv(fd, bytes, sizeof bytes, MSG_WAITALL) != 12) {
            return reports;
        }
        Report report;
        std::memcpy(&report.seqno, bytes, 2);
        std::memcpy(&report.flags, bytes + 2, 2);
        std::memcpy(&report.tick, bytes + 4, 4);
        std::memcpy(&report.levels, bytes + 8, 4);
        reports.push_back(report);
    }
}

std::vector<uint32_t> rising_ticks(const std::vector<Report> &reports) {
    std::vector<uint32_t> ticks;
    for (const Report &report : reports) {
        if (report.levels & (1u << 4)) {
            ticks.push_back(report.tick);
        }
    }
    return ticks;
}

// ---- tests -------------------------------------------------------------------

// Answers are used one per start signal in order, the last repeating; every
// frame decodes to its bytes with exact timing, and the log tells the story.
TEST(SimTest, AnswersFollowTheScriptInOrder) {
    constexpr unsigned kGpio = 17;
    struct Step {
        std::string answer; // as logged
        Bytes bytes;        // empty: no frame, only the release edge
    };
    const std::vector<Step> steps = {
        {"none", {}},
        {"dht22:24.5,65.2", {0x02, 0x8C, 0x00, 0xF5, 0x83}},
        {"dht22:-10.1,50.0", {0x01, 0xF4, 0x80, 0x65, 0xDA}},
        {"dht11:22,45", {0x2D, 0x00, 0x16, 0x00, 0x43}},
        {"bytes:AA,55,0F,F0,01", {0xAA, 0x55, 0x0F, 0xF0, 0x01}},
        {"bytes:AA,55,0F,F0,01", {0xAA, 0x55, 0x0F, 0xF0, 0x01}}, // the last repeats
    };
    Sim sim = start_sim({"--ideal", "--gpio", "17", "--answer", "none", "--answer",
                         "dht22:24.5,65.2", "--answer", "dht22:-10.1,50.0", "--answer",
                         "dht11:22,45", "--answer", "bytes:AA,55,0F,F0,01"});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, kGpio));

    size_t frames = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("start signal " + std::to_string(i + 1) + ": " + steps[i].answer);
        send_start(client, kGpio, kStartLowS);
        bool answered = !steps[i].bytes.empty();
        std::vector<uint32_t> ticks = collect(client, answered ? kFrameEdges : 1);
        ASSERT_FALSE(ticks.empty());

        std::vector<Event> starts = wait_events(sim, "start", i + 1);
        ASSERT_EQ(starts.size(), i + 1);
        const Event &start = starts[i];
        EXPECT_EQ(start.num("gpio"), kGpio);
        EXPECT_GE(start.num("low_us"), kStartLowUs);
        EXPECT_LT(start.num("low_us"), kStartLowUs + kLowSlackUs);
        EXPECT_EQ(start.kv.at("answer"), steps[i].answer);
        EXPECT_EQ(static_cast<uint32_t>(start.num("tick")), ticks.front());

        if (!answered) {
            EXPECT_EQ(ticks.size(), 1u);
            continue;
        }
        expect_gaps(ticks, frame_gaps(steps[i].bytes));
        EXPECT_EQ(decode(ticks), steps[i].bytes);

        std::vector<Event> frame_events = wait_events(sim, "frame", ++frames);
        ASSERT_EQ(frame_events.size(), frames);
        const Event &frame = frame_events.back();
        EXPECT_EQ(frame.num("gpio"), kGpio);
        EXPECT_EQ(frame.num("edges"), kFrameEdges);
        EXPECT_EQ(static_cast<uint32_t>(frame.num("first_tick")), ticks.front());
        EXPECT_EQ(static_cast<uint32_t>(frame.num("last_tick")), ticks.back());
    }
    disconnect_client(client);

    // Every command is logged with its parameters and result.
    std::vector<Event> cmds = read_events(sim, "cmd");
    auto logged = [&](const std::string &name, int p1, int p2) {
        for (const Event &cmd : cmds) {
            if (cmd.word == name && cmd.num("p1") == p1 && cmd.num("p2") == p2 &&
                cmd.num("p3") == 0 && cmd.num("res") == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(logged("WRITE", kGpio, 0));
    EXPECT_TRUE(logged("MODES", kGpio, 0));
    EXPECT_TRUE(logged("NB", 0, 1 << kGpio));
    stop_sim(sim);
}

// Each modifier reshapes the frame the way a faulty line would.
TEST(SimTest, ModifiersReshapeTheFrame) {
    const Bytes reading = {0x02, 0x8C, 0x00, 0xF5, 0x83}; // dht22:24.5,65.2
    struct Case {
        std::string modifier;
        std::function<std::vector<GapRange>()> gaps; // empty: check count and span only
        size_t edges;
    };
    const std::vector<Case> cases = {
        {"+badsum",
         [&] {
             return frame_gaps({0x02, 0x8C, 0x00, 0xF5, 0x83 ^ 0xFF});
         },
         kFrameEdges},
        // Without the 5th rise, the lows around it merge (two 0 bits here).
        {"+drop=5",
         [&] {
             std::vector<GapRange> gaps = frame_gaps(reading);
             gaps[4] = {gaps[4].lo + gaps[5].lo, gaps[4].hi + gaps[5].hi};
             gaps.erase(gaps.begin() + 5);
             return gaps;
         },
         kFrameEdges - 1},
        {"+drop=42",
         [&] {
             std::vector<GapRange> gaps = frame_gaps(reading);
             gaps.pop_back();
             return gaps;
         },
         kFrameEdges - 1},
        {"+extra=3",
         [&] {
             std::vector<GapRange> gaps = frame_gaps(reading);
             gaps.insert(gaps.begin() + 3, GapRange{77, 77});
             return gaps;
         },
         kFrameEdges + 1},
        {"+nolow",
         [&] {
             std::vector<GapRange> gaps = frame_gaps(reading);
             gaps.erase(gaps.begin(), gaps.begin() + 2);
             gaps.insert(gaps.begin(), GapRange{80, 80}); // 30 us delay, the first bit's low
             return gaps;
         },
         kFrameEdges - 1},
        {"+jitter=5",
         [&] {
             std::vector<GapRange> gaps = frame_gaps(reading);
             for (GapRange &gap : gaps) {
                 gap = {gap.lo - 5, gap.hi + 5};
             }
             return gaps;
         },
         kFrameEdges},
        {"+noise=3", nullptr, kFrameEdges + 3},
    };
    std::vector<std::string> args = {"--ideal"};
    for (const Case &c : cases) {
        args.insert(args.end(), {"--answer", "dht22:24.5,65.2" + c.modifier});
    }
    Sim sim = start_sim(args);
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.modifier);
        send_start(client, 4, kStartLowS);
        std::vector<uint32_t> ticks = collect(client, c.edges);
        ASSERT_EQ(ticks.size(), c.edges);
        if (c.gaps) {
            expect_gaps(ticks, c.gaps());
        } else {
            // Glitches split highs without moving the frame's end.
            uint32_t span = ticks.back() - ticks.front();
            uint32_t lo = 0, hi = 0;
            for (GapRange gap : frame_gaps(reading)) {
                lo += gap.lo;
                hi += gap.hi;
            }
            EXPECT_GE(span, lo);
            EXPECT_LE(span, hi);
        }
    }
    std::vector<Event> starts = wait_events(sim, "start", 1);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0].kv.at("bytes"), "02,8C,00,F5,7C");
    disconnect_client(client);
    stop_sim(sim);
}

// A start signal too short for the sensor gets no answer and leaves the
// script where it was.
TEST(SimTest, ShortStartSignalIsRefusedWithoutUsingAnAnswer) {
    Sim sim = start_sim({"--min-low-ms", "18", "--answer", "bytes:11,22,33,44,AA", "--answer",
                         "bytes:55,66,77,88,52"});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));

    send_start(client, 4, kShortStartLowS);
    EXPECT_EQ(collect(client, 1).size(), 1u); // just the release

    send_start(client, 4, kStartLowS + 0.002);
    std::vector<uint32_t> ticks = collect(client, kFrameEdges);
    ASSERT_EQ(ticks.size(), static_cast<size_t>(kFrameEdges));
    EXPECT_EQ(decode(ticks), (Bytes{0x11, 0x22, 0x33, 0x44, 0xAA}));

    std::vector<Event> starts = wait_events(sim, "start", 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].kv.at("answer"), "short");
    EXPECT_LT(starts[0].num("low_us"), kStartLowUs);
    EXPECT_EQ(starts[1].kv.at("answer"), "bytes:11,22,33,44,AA");
    disconnect_client(client);
    stop_sim(sim);
}

// The tick counter starts where it is told and wraps at 2^32 in the middle
// of a frame without disturbing the gaps.
TEST(SimTest, TicksWrapInsideAFrame) {
    constexpr uint32_t kTicksBeforeWrap = 2000000;
    constexpr uint32_t kTickStart = 0u - kTicksBeforeWrap;
    constexpr uint32_t kGapUs = 2000;
    constexpr int kGaps = 100; // a 200 ms frame, so the wrap is easy to hit
    std::string gaps = "gaps:";
    for (int i = 0; i < kGaps; ++i) {
        if (i)
            gaps += ',';
        gaps += std::to_string(kGapUs);
    }
    auto launched = Clock::now();
    Sim sim = start_sim({"--tick-start", std::to_string(kTickStart), "--answer", gaps});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));

    uint32_t first = get_current_tick(client.pi);
    auto since_launch_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - launched).count();
    ASSERT_LT(since_launch_us, kTicksBeforeWrap) << "too slow to place the frame on the wrap";
    EXPECT_LE(first - kTickStart, static_cast<uint32_t>(since_launch_us));

    // Release when the wrap is half a frame away.
    const uint32_t release_before_wrap = kGaps * kGapUs / 2;
    for (;;) {
        uint32_t now = get_current_tick(client.pi);
        ASSERT_GE(now, kTickStart) << "wrapped before the frame";
        if (0u - now <= release_before_wrap + kStartLowUs) {
            break;
        }
        time_sleep(0.0005);
    }
    send_start(client, 4, kStartLowS);
    std::vector<uint32_t> ticks = collect(client, kGaps + 1);
    ASSERT_EQ(ticks.size(), static_cast<size_t>(kGaps + 1));
    bool wrapped = false;
    for (size_t i = 1; i < ticks.size(); ++i) {
        wrapped = wrapped || ticks[i] < ticks[i - 1];
        EXPECT_EQ(ticks[i] - ticks[i - 1], kGapUs) << "gap " << i;
    }
    EXPECT_TRUE(wrapped);
    disconnect_client(client);
    stop_sim(sim);
}

// Clients come and go, at the same time and one after another; every
// watcher gets every report, and one leaving (politely, mid-frame, or by
// just dropping the socket) disturbs no one else. pigpiod_if2 cannot run two
// connections with callbacks in one process, so the second watcher here
// reads its report stream straight off the socket.
TEST(SimTest, ClientsComeAndGoIndependently) {
    const Bytes reading = {0x02, 0x8C, 0x00, 0xF5, 0x83};
    // The host's low, the release, and a fall and a rise for each of the 42
    // pulses after it.
    constexpr size_t kReportsPerStart = 2 + 2 * (kFrameEdges - 1);
    Sim sim = start_sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    int watch = raw_connect(sim);
    int control = raw_connect(sim);
    ASSERT_GE(watch, 0);
    ASSERT_GE(control, 0);
    int32_t handle = raw_command(watch, kCmdNoib, 0, 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(raw_command(control, kCmdNb, static_cast<uint32_t>(handle), 1u << 4), 0);

    Client a;
    ASSERT_TRUE(connect_client(a, sim, 4));
    send_start(a, 4, kStartLowS);
    std::vector<uint32_t> seen_by_a = collect(a, kFrameEdges);
    EXPECT_EQ(decode(seen_by_a), reading);
    std::vector<Report> reports = read_reports(watch, kReportsPerStart);
    ASSERT_EQ(reports.size(), kReportsPerStart);
    std::vector<uint32_t> rising;
    for (size_t i = 0; i < reports.size(); ++i) {
        bool high = i % 2 == 1; // starting with the host's low
        EXPECT_EQ(reports[i].seqno, i);
        EXPECT_EQ(reports[i].flags, 0);
        EXPECT_EQ(reports[i].levels, high ? 1u << 4 : 0u) << "report " << i;
        if (high) {
            rising.push_back(reports[i].tick);
        }
    }
    EXPECT_EQ(rising, seen_by_a);

    // a leaves right after its start signal, while the frame is on the line.
    send_start(a, 4, kStartLowS);
    disconnect_client(a);
    EXPECT_EQ(rising_ticks(read_reports(watch, kReportsPerStart)).size(),
              static_cast<size_t>(kFrameEdges));

    // A connection dropped halfway through a command.
    int raw = raw_connect(sim);
    ASSERT_GE(raw, 0);
    uint32_t half_command[2] = {kCmdWrite, 4};
    EXPECT_EQ(send(raw, half_command, sizeof half_command, MSG_NOSIGNAL), 8);
    close(raw);

    // A new client after those, and the watcher still sees everything.
    Client c;
    ASSERT_TRUE(connect_client(c, sim, 4));
    send_start(c, 4, kStartLowS);
    std::vector<uint32_t> seen_by_c = collect(c, kFrameEdges);
    EXPECT_EQ(decode(seen_by_c), reading);
    EXPECT_EQ(rising_ticks(read_reports(watch, kReportsPerStart)), seen_by_c);
    disconnect_client(c);
    close(watch);
    close(control);

    // Seven connections (a and c have two each), in and out.
    EXPECT_EQ(wait_events(sim, "client", 2 * 7).size(), 2u * 7);
    stop_sim(sim);
}

// Commands besides the start signal's, straight on the socket.
TEST(SimTest, AnswersOtherCommandsLikeTheDaemon) {
    constexpr int32_t kPiBadUserGpio = -2, kPiBadGpio = -3, kPiBadMode = -4, kPiBadLevel = -5,
                      kPiBadWdogTimeout = -15, kPiBadHandle = -25, kPiUnknownCommand = -88;
    Sim sim = start_sim({});
    int fd = raw_connect(sim);
    ASSERT_GE(fd, 0);
    struct Step {
        uint32_t cmd, p1, p2;
        std::string extension;
        int32_t result;
    };
    const std::vector<Step> steps = {
        {kCmdRead, 4, 0, "", 1}, // the sensor's line idles high
        {kCmdModeg, 4, 0, "", 0},
        {kCmdBr1, 0, 0, "", 1 << 4},
        {kCmdWrite, 5, 1, "", 0}, // a write makes the pin an output
        {kCmdModeg, 5, 0, "", 1},
        {kCmdRead, 5, 0, "", 1},
        {kCmdBr1, 0, 0, "", 1 << 4 | 1 << 5},
        {kCmdModes, 60, 0, "", kPiBadGpio},
        {kCmdModes, 5, 9, "", kPiBadMode},
        {kCmdWrite, 5, 2, "", kPiBadLevel},
        {kCmdNb, 31, 0, "", kPiBadHandle}, // never opened
        {kCmdNeverDefined, 1, 2, "", kPiUnknownCommand},
        {kCmdNeverDefined, 3, 4, "12345678", kPiUnknownCommand}, // extension bytes skipped...
        {kCmdModeg, 5, 0, "", 1},                                // ...keeping the stream in step
    };
    for (const Step &step : steps) {
        SCOPED_TRACE("cmd " + std::to_string(step.cmd));
        EXPECT_EQ(raw_command(fd, step.cmd, step.p1, step.p2, step.extension), step.result);
    }
    // TICK counts microseconds.
    uint32_t before = static_cast<uint32_t>(raw_command(fd, kCmdTick, 0, 0));
    std::this_thread::sleep_for(milliseconds(50));
    uint32_t elapsed = static_cast<uint32_t>(raw_command(fd, kCmdTick, 0, 0)) - before;
    EXPECT_GE(elapsed, 50000u);
    EXPECT_LT(elapsed, 50000u + static_cast<uint32_t>(kLowSlackUs) * 10);

    // A watchdog reports the line's silence every period, flagged as such.
    constexpr uint16_t kWatchdogFlag = 1 << 5;
    int watch = raw_connect(sim);
    ASSERT_GE(watch, 0);
    int32_t handle = raw_command(watch, kCmdNoib, 0, 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(raw_command(fd, kCmdNb, static_cast<uint32_t>(handle), 1u << 4), 0);
    EXPECT_EQ(raw_command(fd, kCmdWdog, 32, 10), kPiBadUserGpio);
    EXPECT_EQ(raw_command(fd, kCmdWdog, 4, 60001), kPiBadWdogTimeout);
    ASSERT_EQ(raw_command(fd, kCmdWdog, 4, 10), 0);
    std::vector<Report> reports = read_reports(watch, 3);
    EXPECT_EQ(raw_command(fd, kCmdWdog, 4, 0), 0);
    ASSERT_GE(reports.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].flags, kWatchdogFlag | 4);
        EXPECT_EQ(reports[i].levels, 1u << 4 | 1u << 5); // GPIO 5 is still driven high
        if (i > 0) {
            EXPECT_GE(reports[i].tick - reports[i - 1].tick, 10000u);
        }
    }
    close(watch);
    close(fd);

    std::vector<Event> cmds = wait_events(sim, "cmd", steps.size() + 2);
    ASSERT_GE(cmds.size(), steps.size());
    EXPECT_EQ(cmds[0].word, "READ");
    EXPECT_EQ(cmds[11].word, "200");
    EXPECT_EQ(cmds[12].num("p3"), 8);
    EXPECT_EQ(cmds[12].num("res"), kPiUnknownCommand);
    stop_sim(sim);
}

// ---- the realistic sensor -------------------------------------------------

constexpr int kSamplePeriodsUs[] = {1, 2, 4, 5, 8, 10};

// Real sensors' spread, rise to rise (the captures' README).
constexpr GapRange kRealResponseLow{90, 111}, kRealResponseHigh{134, 150}, kRealZero{70, 94},
    kRealOne{119, 141};

// What a daemon sampling every period_us reports for a gap in this range.
GapRange sampled(GapRange real, uint32_t period_us) {
    return {real.lo - (period_us - 1), real.hi + (period_us - 1)};
}

std::vector<GapRange> real_frame_gaps(const Bytes &bytes, uint32_t period_us) {
    std::vector<GapRange> gaps = {sampled(kRealResponseLow, period_us),
                                  sampled(kRealResponseHigh, period_us)};
    for (int bit = 0; bit < 40; ++bit) {
        bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
        gaps.push_back(sampled(one ? kRealOne : kRealZero, period_us));
    }
    return gaps;
}

// Every reported tick lies on the daemon's sampling grid (which starts at
// tick 0 here), and the gaps spread as real sensors' do, each bit's within
// its value's range however coarse the grid.
TEST(SimTest, RealisticFramesLieOnTheSamplingGrid) {
    const Bytes reading = {0x02, 0x8C, 0x00, 0xF5, 0x83};
    for (int period : kSamplePeriodsUs) {
        SCOPED_TRACE("--sample-us " + std::to_string(period));
        Sim sim = start_sim({"--tick-start", "0", "--sample-us", std::to_string(period), "--answer",
                             "dht22:24.5,65.2"});
        Client client;
        ASSERT_TRUE(connect_client(client, sim, 4));
        send_start(client, 4, kShortStartLowS);
        std::vector<uint32_t> ticks = collect(client, kFrameEdges);
        ASSERT_EQ(ticks.size(), static_cast<size_t>(kFrameEdges));
        for (uint32_t tick : ticks) {
            EXPECT_EQ(tick % static_cast<uint32_t>(period), 0u) << tick;
        }
        expect_gaps(ticks, real_frame_gaps(reading, static_cast<uint32_t>(period)));
        disconnect_client(client);
        stop_sim(sim);
    }
}

// The spread is the seed's: the same seed gives the same pulses, another
// seed other ones.
TEST(SimTest, TimingSpreadRepeatsWithTheSeed) {
    auto gaps_with_seed = [](const std::string &seed) {
        Sim sim = start_sim({"--sample-us", "1", "--seed", seed, "--answer", "dht22:24.5,65.2"});
        Client client;
        EXPECT_TRUE(connect_client(client, sim, 4));
        send_start(client, 4, kShortStartLowS);
        std::vector<uint32_t> gaps = gaps_of(collect(client, kFrameEdges));
        disconnect_client(client);
        stop_sim(sim);
        return gaps;
    };
    std::vector<uint32_t> first = gaps_with_seed("7");
    ASSERT_EQ(first.size(), static_cast<size_t>(kFrameEdges - 1));
    EXPECT_EQ(gaps_with_seed("7"), first);
    EXPECT_NE(gaps_with_seed("8"), first);
}

// A sensor keeps its pace within one answer, as the captures show: the gaps
// of one bit value differ by a few us, except after a byte's last bit, which
// some sensors stretch. The spread across sensors lies between answers.
TEST(SimTest, TimingKeepsItsPaceWithinAnAnswer) {
    const Bytes reading = {0x02, 0x8C, 0x00, 0xF5, 0x83};
    constexpr uint32_t kWithinAnswerUs = 6; // twice the pulse jitter, and the sampling
    for (const std::string seed : {"1", "2", "3", "4"}) {
        SCOPED_TRACE("--seed " + seed);
        Sim sim = start_sim({"--sample-us", "1", "--seed", seed, "--answer", "dht22:24.5,65.2"});
        Client client;
        ASSERT_TRUE(connect_client(client, sim, 4));
        send_start(client, 4, kShortStartLowS);
        const std::vector<uint32_t> gaps = gaps_of(collect(client, kFrameEdges));
        disconnect_client(client);
        stop_sim(sim);
        ASSERT_EQ(gaps.size(), static_cast<size_t>(kFrameEdges - 1));
        uint32_t lo[2] = {UINT32_MAX, UINT32_MAX}, hi[2] = {0, 0};
        for (int bit = 0; bit < 40; ++bit) {
            if (bit % 8 == 7)
                continue; // the byte's end may be stretched
            const bool one = (reading[bit / 8] >> (7 - bit % 8)) & 1;
            const uint32_t gap = gaps[2 + bit];
            lo[one] = std::min(lo[one], gap);
            hi[one] = std::max(hi[one], gap);
        }
        EXPECT_LE(hi[0] - lo[0], kWithinAnswerUs);
        EXPECT_LE(hi[1] - lo[1], kWithinAnswerUs);
    }
}

// A DHT11 wants an 18 ms start signal, the DHT22 family 1 ms (and answers
// shorter ones by chance from 200 us); a refused signal uses up no answer.
TEST(SimTest, StartSignalLengthRulesPerModel) {
    struct Case {
        std::string answer;
        double low_s;
        bool answered; // for the start signal as sent; see below for the shortest
    };
    const std::vector<Case> cases = {
        {"dht22:24.5,65.2", 0.0, false},
        {"dht22:24.5,65.2", kShortStartLowS, true},
        {"dht11:22,45", kShortStartLowS, false},
        {"dht11:22,45", kStartLowS, true},
        {"bytes:2D,00,16,00,43", kShortStartLowS, true}, // a DHT22-family sensor's
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer + " after " + std::to_string(c.low_s * 1000) + " ms");
        Sim sim = start_sim({"--answer", c.answer});
        Client client;
        ASSERT_TRUE(connect_client(client, sim, 4));
        send_start(client, 4, c.low_s);
        std::vector<Event> starts = wait_events(sim, "start", 1);
        ASSERT_EQ(starts.size(), 1u);
        bool answered = c.answered;
        if (c.low_s == 0.0) {
            // Back to back the line is low for a command's round trip, which a
            // loaded machine stretches: the rule is judged by what was logged.
            long long low_us = starts[0].num("low_us");
            if (low_us >= 1000) {
                answered = true;
            } else if (low_us >= 200) {
                answered = starts[0].kv.at("answer") != "short";
            }
        }
        size_t edges = answered ? static_cast<size_t>(kFrameEdges) : 1u;
        EXPECT_EQ(collect(client, edges).size(), edges);
        EXPECT_EQ(starts[0].kv.at("answer"), answered ? c.answer : "short");
        disconnect_client(client);
        stop_sim(sim);
    }
}

// Asked again within its minimum interval (2 s for the DHT22 family, 1 s
// for a DHT11) the sensor does not answer, and the script waits.
TEST(SimTest, NoAnswerWithinTheMinimumInterval) {
    struct Case {
        std::string first, second;
        double interval_s;
    };
    const std::vector<Case> cases = {{"dht22:24.5,65.2", "dht22:11.1,22.2", 2.0},
                                     {"dht11:22,45", "dht11:23,46", 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        Sim sim = start_sim({"--answer", c.first, "--answer", c.second});
        Client client;
        ASSERT_TRUE(connect_client(client, sim, 4));
        auto first_at = Clock::now();
        send_start(client, 4, kStartLowS);
        EXPECT_EQ(collect(client, kFrameEdges).size(), static_cast<size_t>(kFrameEdges));
        std::this_thread::sleep_until(first_at + std::chrono::duration<double>(c.interval_s / 2));
        send_start(client, 4, kStartLowS);
        EXPECT_EQ(collect(client, 1).size(), 1u) << "too soon";
        std::this_thread::sleep_until(first_at + std::chrono::duration<double>(c.interval_s + 0.1));
        send_start(client, 4, kStartLowS);
        EXPECT_EQ(collect(client, kFrameEdges).size(), static_cast<size_t>(kFrameEdges));
        std::vector<Event> starts = wait_events(sim, "start", 3);
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[0].kv.at("answer"), c.first);
        EXPECT_EQ(starts[1].kv.at("answer"), "soon");
        EXPECT_EQ(starts[2].kv.at("answer"), c.second);
        disconnect_client(client);
        stop_sim(sim);
    }
}

Bytes hex_to_bytes(const std::string &hex) {
    Bytes bytes;
    std::istringstream in(hex);
    for (std::string byte; std::getline(in, byte, ',');) {
        bytes.push_back(std::stoi(byte, nullptr, 16));
    }
    return bytes;
}

// A drift answer carries what the sensor measured when it was last asked
// (at first: at power-up), and the room's climate moves meanwhile.
TEST(SimTest, DriftAnswersCarryTheLastMeasurement) {
    constexpr double kPauseS = 2.1; // past the minimum interval
    Sim sim = start_sim({"--answer", "drift"});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(kPauseS));
        }
        send_start(client, 4, kStartLowS);
        sent.push_back(decode(collect(client, kFrameEdges)));
    }
    std::vector<Event> starts = wait_events(sim, "start", 3);
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i + 1));
        EXPECT_EQ(hex_to_bytes(starts[i].kv.at("bytes")), sent[i]);
        if (i == 0) {
            EXPECT_LT(starts[i].num("age_ms"), 2000) << "measured at start-up";
            continue;
        }
        // The previous measurement, as a DHT22 frame.
        const std::string &measured = starts[i - 1].kv.at("measured");
        size_t comma = measured.find(',');
        uint8_t frame[5];
        int temp = static_cast<int>(std::lround(std::stod(measured.substr(0, comma)) * 10));
        int humidity = static_cast<int>(std::lround(std::stod(measured.substr(comma + 1)) * 10));
        frame[0] = static_cast<uint8_t>(humidity >> 8);
        frame[1] = static_cast<uint8_t>(humidity);
        frame[2] = static_cast<uint8_t>(temp >> 8);
        frame[3] = static_cast<uint8_t>(temp);
        frame[4] = static_cast<uint8_t>(frame[0] + frame[1] + frame[2] + frame[3]);
        EXPECT_EQ(sent[i], Bytes(frame, frame + 5));
        EXPECT_GE(starts[i].num("age_ms"), kPauseS * 1000);
        EXPECT_LT(starts[i].num("age_ms"), kPauseS * 1000 + kLowSlackUs / 10);
    }
    // Warming and drying, faster than the tenth of noise.
    EXPECT_NE(starts[2].kv.at("measured"), starts[0].kv.at("measured"));
    disconnect_client(client);
    stop_sim(sim);
}

// A notification stream that has nothing to report gets a keep-alive report
// (flag bit 6) every so often, as from the real daemon; the client library
// calls no callback for it, and the stream stays in step. The ideal daemon
// sends none.
TEST(SimTest, KeepAliveReportsOnAQuietStream) {
    constexpr uint16_t kAliveFlag = 1 << 6;
    constexpr unsigned kEitherEdge = 2; // pigpiod_if2's EITHER_EDGE
    Sim sim =
        start_sim({"--keep-alive-s", "1", "--tick-start", "0", "--answer", "dht22:24.5,65.2"});
    Sim ideal = start_sim({"--ideal"});
    int watch = raw_connect(sim), quiet = raw_connect(ideal);
    ASSERT_GE(watch, 0);
    ASSERT_GE(quiet, 0);
    for (int fd : {watch, quiet}) {
        int32_t handle = raw_command(fd, kCmdNoib, 0, 0);
        ASSERT_GE(handle, 0);
        int control = raw_connect(fd == watch ? sim : ideal);
        ASSERT_EQ(raw_command(control, kCmdNb, static_cast<uint32_t>(handle), 1u << 4), 0);
        close(control);
    }

    // A library client watching either edge, and the watchdog's time-outs.
    struct Calls {
        std::mutex mutex;
        std::vector<std::pair<unsigned, uint32_t>> seen; // level, tick
    } calls;
    int pi = pigpio_start(nullptr, sim.port.data());
    ASSERT_GE(pi, 0);
    int cb = callback_ex(
        pi, 4, kEitherEdge,
        [](int, unsigned, unsigned level, uint32_t tick, void *user) {
            auto *c = static_cast<Calls *>(user);
            std::lock_guard lock(c->mutex);
            c->seen.emplace_back(level, tick);
        },
        &calls);
    ASSERT_GE(cb, 0);

    std::vector<Report> reports = read_reports(watch, 2);
    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].flags, kAliveFlag);
        EXPECT_EQ(reports[i].levels, 1u << 4);
        EXPECT_EQ(reports[i].seqno, i);
        EXPECT_EQ(reports[i].tick % 5, 0u) << "on the sampling grid";
    }
    uint32_t apart = reports[1].tick - reports[0].tick;
    EXPECT_GE(apart, 1000000u);
    EXPECT_LT(apart, 1000000u + static_cast<uint32_t>(kLowSlackUs) * 5);
    std::this_thread::sleep_for(milliseconds(1200)); // the library's stream has had one too
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_TRUE(calls.seen.empty()) << "a callback for a keep-alive";
    }

    // Edges after it arrive as ever.
    ASSERT_EQ(gpio_write(pi, 4, 0), 0);
    time_sleep(kShortStartLowS);
    ASSERT_EQ(set_mode(pi, 4, PI_INPUT), 0);
    std::vector<uint32_t> rising;
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        std::this_thread::sleep_for(milliseconds(20));
        std::lock_guard lock(calls.mutex);
        rising.clear();
        for (auto [level, tick] : calls.seen) {
            if (level == 1) {
                rising.push_back(tick);
            }
        }
        if (rising.size() >= static_cast<size_t>(kFrameEdges)) {
            break;
        }
    }
    EXPECT_EQ(decode(rising), (Bytes{0x02, 0x8C, 0x00, 0xF5, 0x83}));
    callback_cancel(static_cast<unsigned>(cb));
    pigpio_stop(pi);

    pollfd nothing{quiet, POLLIN, 0};
    EXPECT_EQ(poll(&nothing, 1, 0), 0) << "the ideal daemon sent a report";
    close(watch);
    close(quiet);
    stop_sim(sim);
    stop_sim(ideal);
}

// One line of a capture file: its edges, and its bytes as the daemon logs them.
struct Captured {
    std::vector<uint32_t> edges_us;
    std::string bytes;
};

Captured read_capture(const std::string &path, int frame) {
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || std::stoi(line) != frame) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '|');) {
            fields.push_back(field);
        }
        Captured captured;
        std::string hex = fields.at(1).substr(1, 14); // " 01 D0 ..." without the blanks around
        for (char &c : hex) {
            c = c == ' ' ? ',' : c;
        }
        captured.bytes = hex;
        std::istringstream edges(fields.at(3));
        for (std::string edge; std::getline(edges, edge, ',');) {
            captured.edges_us.push_back(static_cast<uint32_t>(std::stoul(edge)));
        }
        return captured;
    }
    ADD_FAILURE() << "no frame " << frame << " in " << path;
    return {};
}

// A capture answer replays a real sensor's rising edges, each at the first
// sample at or after it; a DHT11's capture wants a DHT11's start signal.
TEST(SimTest, CaptureAnswersReplayRealSensors) {
    const std::string dir = std::string(SOURCE_DIR) + "/tests/data/captures/";
    struct Case {
        std::string file;
        int frame;
        int period_us;
        double low_s;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"am2302-1mhz-200s.txt", 1, 5, kShortStartLowS, true},
        {"am2302-1mhz-200s.txt", 88, 1, kShortStartLowS, true},
        {"am2301-1mhz.txt", 2, 10, kShortStartLowS, true}, // with its 24 extra bits
        {"dht11-1mhz.txt", 2, 2, kStartLowS, true},
        {"dht11-1mhz.txt", 1, 5, kShortStartLowS, false},
    };
    for (const Case &c : cases) {
        const std::string answer = "capture:" + dir + c.file + ":" + std::to_string(c.frame);
        SCOPED_TRACE(answer + " every " + std::to_string(c.period_us) + " us");
        Captured captured = read_capture(dir + c.file, c.frame);
        ASSERT_FALSE(captured.edges_us.empty());
        Sim sim = start_sim({"--sample-us", std::to_string(c.period_us), "--answer", answer});
        Client client;
        ASSERT_TRUE(connect_client(client, sim, 4));
        send_start(client, 4, c.low_s);
        std::vector<uint32_t> ticks = collect(client, c.answered ? captured.edges_us.size() : 1);
        disconnect_client(client);
        std::vector<Event> starts = wait_events(sim, "start", 1);
        ASSERT_EQ(starts.size(), 1u);
        if (!c.answered) {
            EXPECT_EQ(ticks.size(), 1u);
            EXPECT_EQ(starts[0].kv.at("answer"), "short");
            stop_sim(sim);
            continue;
        }
        ASSERT_EQ(ticks.size(), captured.edges_us.size());
        const auto slack = static_cast<uint32_t>(c.period_us - 1);
        for (size_t i = 1; i < ticks.size(); ++i) {
            uint32_t after_release = ticks[i] - ticks[0];
            EXPECT_GE(after_release + slack, captured.edges_us[i]) << "edge " << i;
            EXPECT_LE(after_release, captured.edges_us[i] + slack) << "edge " << i;
        }
        EXPECT_EQ(starts[0].kv.at("answer"), answer);
        EXPECT_EQ(starts[0].kv.at("bytes"), captured.bytes);
        stop_sim(sim);
    }
}

// ---- power -------------------------------------------------------------------

// A sensor fed from a GPIO answers nothing while unpowered and for 1 s after
// power-up; one that latched up answers nothing until its supply was cut for
// 1 s or more. The log has every change of the power pin.
TEST(SimTest, PowerPinFeedsTheSensorAndClearsALatchUp) {
    constexpr unsigned kPowerGpio = 17;
    constexpr double kSettleS = 1.05; // after power-up
    Sim sim = start_sim({"--ideal", "--power-gpio", "17", "--answer", "dht22:24.5,65.2+latch=2"});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));
    std::vector<std::string> expected; // the start events' answers, in order
    auto start = [&](const std::string &answer) {
        send_start(client, 4, kStartLowS);
        bool answered = answer == "dht22:24.5,65.2+latch=2";
        size_t edges = answered ? static_cast<size_t>(kFrameEdges) : 1u;
        EXPECT_EQ(collect(client, edges).size(), edges) << "start " << expected.size() + 1;
        expected.push_back(answer);
    };
    auto power = [&](unsigned level) { ASSERT_EQ(gpio_write(client.pi, kPowerGpio, level), 0); };
    auto pause = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };

    start("unpowered"); // the pin is an input: no supply
    power(1);
    start("warming");
    pause(kSettleS);
    start("dht22:24.5,65.2+latch=2");
    start("dht22:24.5,65.2+latch=2");
    start("latched");
    power(0); // a short cut does not help
    pause(0.5);
    power(1);
    pause(kSettleS);
    start("latched");
    power(0);
    pause(1.1);
    start("unpowered");
    power(1);
    pause(kSettleS);
    start("dht22:24.5,65.2+latch=2");
    disconnect_client(client);

    std::vector<Event> starts = wait_events(sim, "start", expected.size());
    ASSERT_EQ(starts.size(), expected.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].kv.at("answer"), expected[i]) << "start " << i + 1;
    }
    std::vector<Event> latches = read_events(sim, "latch");
    ASSERT_EQ(latches.size(), 2u);
    EXPECT_EQ(latches[0].kv.at("state"), "latched");
    EXPECT_EQ(latches[0].num("answers"), 2);
    EXPECT_EQ(latches[1].kv.at("state"), "cleared");
    EXPECT_GE(latches[1].num("off_ms"), 1000);

    std::vector<Event> powers = read_events(sim, "power");
    ASSERT_EQ(powers.size(), 5u);
    for (size_t i = 0; i < powers.size(); ++i) {
        SCOPED_TRACE("power change " + std::to_string(i + 1));
        EXPECT_EQ(powers[i].num("gpio"), kPowerGpio);
        EXPECT_EQ(powers[i].num("level"), i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(powers[i].num("powered"), i % 2 == 0 ? 1 : 0);
    }
    // The short cut and the long one, as the ticks tell them.
    auto off_us = [&](size_t i) {
        return static_cast<uint32_t>(powers[i + 1].num("tick") - powers[i].num("tick"));
    };
    EXPECT_GE(off_us(1), 500000u);
    EXPECT_LT(off_us(1), 1000000u);
    EXPECT_GE(off_us(3), 1100000u);
    stop_sim(sim);
}

// The off level may be either; a power pin that is no output feeds nothing.
TEST(SimTest, PowerOffLevelIsConfigurable) {
    Sim sim = start_sim(
        {"--ideal", "--power-gpio", "5", "--power-off-level", "1", "--answer", "dht11:22,45"});
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));
    ASSERT_EQ(gpio_write(client.pi, 5, 0), 0);
    std::this_thread::sleep_for(milliseconds(1050));
    send_start(client, 4, kStartLowS);
    EXPECT_EQ(decode(collect(client, kFrameEdges)), (Bytes{0x2D, 0x00, 0x16, 0x00, 0x43}));
    ASSERT_EQ(set_mode(client.pi, 5, PI_INPUT), 0);
    send_start(client, 4, kStartLowS);
    EXPECT_EQ(collect(client, 1).size(), 1u);
    disconnect_client(client);
    std::vector<Event> powers = wait_events(sim, "power", 2);
    ASSERT_EQ(powers.size(), 2u);
    EXPECT_EQ(powers[0].num("powered"), 1);
    EXPECT_EQ(powers[0].num("level"), 0);
    EXPECT_EQ(powers[1].num("powered"), 0);
    std::vector<Event> starts = wait_events(sim, "start", 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].kv.at("answer"), "unpowered");
    stop_sim(sim);
}

// Out of threads, the daemon turns the newest client away and goes on
// serving the others; once a thread is free again, new clients are served.
TEST(SimTest, ClientWithoutAThreadIsTurnedAway) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the daemon as a user of its own under a process limit";
    }
    // A user nobody else runs as, so that the process limit counts this
    // daemon's threads only: those it has once it is up (the main and timing
    // threads, and a sanitizer's), and one for a client.
    const auto run_as = static_cast<uid_t>(3000000 + getpid() % 1000000);
    Sim sim = start_sim({}, run_as);
    ASSERT_FALSE(sim.port.empty());
    std::this_thread::sleep_for(milliseconds(300)); // its timing thread starts after the port file
    auto tasks = static_cast<rlim_t>(std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(sim.pid) + "/task"),
        std::filesystem::directory_iterator()));
    // Set by a process of that user (root itself may lack the capability).
    pid_t setter = fork();
    if (setter == 0) {
        rlimit one_more{tasks + 1, tasks + 1};
        _exit(setresgid(run_as, run_as, run_as) == 0 && setresuid(run_as, run_as, run_as) == 0 &&
                      prlimit(sim.pid, RLIMIT_NPROC, &one_more, nullptr) == 0
                  ? 0
                  : 1);
    }
    ASSERT_EQ(wait_exit(setter), 0) << "could not limit the daemon's threads";
    int served = raw_connect(sim);
    ASSERT_GE(served, 0);
    EXPECT_EQ(raw_command(served, kCmdRead, 4, 0), 1);

    int refused = raw_connect(sim); // the kernel accepts; the daemon has no thread for it
    ASSERT_GE(refused, 0);
    pollfd hung_up{refused, POLLIN, 0};
    ASSERT_EQ(poll(&hung_up, 1, static_cast<int>(kPatience.count())), 1);
    char byte = 0;
    EXPECT_EQ(recv(refused, &byte, 1, 0), 0) << "closed without a word";
    close(refused);
    EXPECT_EQ(raw_command(served, kCmdRead, 4, 0), 1) << "the first client is still served";
    close(served);

    // The first client's thread ends with it; a new client then gets one.
    bool again = false;
    for (auto deadline = Clock::now() + kPatience; !again && Clock::now() < deadline;) {
        int fd = raw_connect(sim);
        ASSERT_GE(fd, 0);
        uint32_t request[4] = {kCmdRead, 4, 0, 0};
        uint32_t answer[4] = {};
        again = send(fd, request, sizeof request, MSG_NOSIGNAL) == 16 &&
                recv(fd, answer, sizeof answer, MSG_WAITALL) == 16 && answer[3] == 1;
        close(fd);
        if (!again) {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    EXPECT_TRUE(again);
    EXPECT_FALSE(wait_events(sim, "client", 1).empty());
    bool logged_refusal = false;
    for (const Event &event : read_events(sim, "client")) {
        logged_refusal = logged_refusal || event.word == "refused";
    }
    EXPECT_TRUE(logged_refusal);
    stop_sim(sim);
}

// A script from a file: in order, mixed with --answer where it stands, and
// as long as a day's soak wants (far beyond what a command line holds).
TEST(SimTest, AnswersComeFromAFile) {
    constexpr int kLongScript = 100000;
    Sim sim; // for its directory
    sim.dir = make_temp_dir();
    const std::string file = sim.dir + "/answers";
    {
        std::ofstream out(file);
        out << "# a comment\n\nbytes:11,22,33,44,AA\r\nbytes:55,66,77,88,52\n";
        for (int i = 0; i < kLongScript; ++i) {
            out << "dht22:" << 10 + i % 20 << ".5,40.0+jitter=1\n";
        }
    }
    Sim running =
        start_sim({"--ideal", "--answer", "bytes:01,02,03,04,0A", "--answers-file", file});
    ASSERT_FALSE(running.port.empty());
    Client client;
    ASSERT_TRUE(connect_client(client, running, 4));
    const std::vector<Bytes> expected = {{0x01, 0x02, 0x03, 0x04, 0x0A},
                                         {0x11, 0x22, 0x33, 0x44, 0xAA},
                                         {0x55, 0x66, 0x77, 0x88, 0x52},
                                         {0x01, 0x90, 0x00, 0x69, 0xFA}}; // 10.5 C, 40.0 %
    for (const Bytes &bytes : expected) {
        send_start(client, 4, kStartLowS);
        EXPECT_EQ(decode(collect(client, kFrameEdges)), bytes);
    }
    disconnect_client(client);
    stop_sim(running);

    std::ofstream(file) << "dht22:1.0,2.0\nbytes:1,2\n";
    auto run = [&](const std::vector<std::string> &args) {
        int status = wait_exit(spawn(args, sim.dir + "/out", sim.dir + "/err"));
        return std::make_pair(status, read_file(sim.dir + "/err"));
    };
    auto [status, err] = run({"--answers-file", file});
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(file + ":2 'bytes:1,2'"), std::string::npos) << err;
    std::tie(status, err) = run({"--answers-file", sim.dir + "/missing"});
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(SimTest, CommandLine) {
    Sim sim; // started last, by hand
    sim.dir = make_temp_dir();
    const std::string &dir = sim.dir;
    auto run = [&](const std::vector<std::string> &args) {
        pid_t pid = spawn(args, dir + "/out", dir + "/err");
        return wait_exit(pid);
    };
    EXPECT_EQ(run({"--help"}), 0);
    std::string usage = read_file(dir + "/out");
    for (const char *option :
         {"--answer",     "--answers-file", "--jitter",     "--seed",
          "--min-low-ms", "--gpio",         "--port",       "--port-file",
          "--tick-start", "--log",          "--help",       "--ideal",
          "--sample-us",  "--keep-alive-s", "--power-gpio", "--power-off-level",
          "dht22:",       "gaps:",          "capture:",     "+drop=",
          "+nolow",       "+latch="}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }

    const std::vector<std::vector<std::string>> bad = {
        {"--frobnicate"},
        {"--gpio", "32"},
        {"--port", "http"},
        {"--tick-start", "4294967296"},
        {"--answer"},
        {"--answer", "dht23:1,2"},
        {"--answer", "dht22:24.5"},
        {"--answer", "bytes:02,8C,00,F5"},
        {"--answer", "bytes:02,8C,00,F5,GG"},
        {"--answer", "dht22:24.5,65.2+drop=43"},
        {"--answer", "gaps:100,abc"},
        {"--answer", "none+badsum"},
        {"--sample-us", "3"},
        {"--sample-us", "20"},
        {"--keep-alive-s", "soon"},
        {"--power-gpio", "4"}, // the sensor's own
        {"--gpio", "17", "--power-gpio", "17"},
        {"--power-gpio", "32"},
        {"--power-off-level", "2"},
        {"--answer", "dht22:24.5,65.2+latch=-1"},
        {"--answer", "capture:" + dir + "/no-such-file:1"},
        {"--answer", "capture:" SOURCE_DIR "/tests/data/captures/dht11-1mhz.txt:3"},
        {"--answer", "capture:" SOURCE_DIR "/tests/data/captures/dht11-1mhz.txt"},
    };
    for (const std::vector<std::string> &args : bad) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run(args), 2);
        EXPECT_NE(read_file(dir + "/err"), "");
    }

    // Without a port file, a free port is announced on stdout.
    sim.pid = spawn({"--port", "0", "--answer", "dht11:22,45"}, dir + "/out", dir + "/err");
    std::string announced;
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        announced = read_file(dir + "/out");
        if (!announced.empty() && announced.back() == '\n') {
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_FALSE(announced.empty());
    sim.port = announced.substr(0, announced.size() - 1);
    Client client;
    ASSERT_TRUE(connect_client(client, sim, 4));
    send_start(client, 4, kStartLowS);
    EXPECT_EQ(decode(collect(client, kFrameEdges)), (Bytes{0x2D, 0x00, 0x16, 0x00, 0x43}));
    disconnect_client(client);
    kill(sim.pid, SIGINT);
    EXPECT_EQ(wait_exit(std::exchange(sim.pid, -1)), 0);
}

} // namespace
