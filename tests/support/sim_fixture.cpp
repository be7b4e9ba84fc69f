/*
 * Runs the simulator as a child process and turns its text log into typed events. Launching learns
 * the port from a file the child writes; a restart asks for that same port again but logs to a new
 * file, numbered by generation. The event views keep no state: each call rereads the logs of all
 * generations and keeps the lines its parser accepts. Stderr of ended processes is gathered in
 * old_stderr_ before the child object is dropped.
 */
#include "sim_fixture.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#ifndef SIM_BIN
#error "SIM_BIN must name the built pigpiod-sim"
#endif
#ifndef CHIP_SHIM_LIB
#error "CHIP_SHIM_LIB must name the built chip shim"
#endif

namespace qt {
namespace {

constexpr double kPortFileWaitS = 10.0;
// A restarted daemon may find its old port briefly unavailable; that long it
// gets further tries.
constexpr double kRebindRetryS = 10.0;
constexpr double kRebindPauseS = 0.1;

// One log line cut into words, with all but the time still text; the parser for each kind converts
// the fields it needs.
struct LogLine {
    double wall = 0;
    std::string kind;
    std::string name; // the word after "cmd"
    std::map<std::string, std::string> fields;
};

// "<wall> <kind> [NAME] key=value ..."
bool split_log_line(const std::string &line, LogLine &out) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0)
        return false;
    char *end = nullptr;
    std::string wall = line.substr(0, sp1);
    out.wall = std::strtod(wall.c_str(), &end);
    // The whole first word must be a number, so "12x start" is refused.
    if (end != wall.c_str() + wall.size())
        return false;
    size_t pos = sp1 + 1;
    size_t sp2 = line.find(' ', pos);
    out.kind = line.substr(pos, sp2 == std::string::npos ? std::string::npos : sp2 - pos);
    out.fields.clear();
    out.name.clear();
    pos = sp2 == std::string::npos ? line.size() : sp2 + 1;
    // "5.0 cmd READ p1=4 res=0" ends as wall 5.0, kind "cmd", name "READ" and fields p1 and res.
    // Other words without '=' are skipped, and only the first such word of a cmd line becomes the
    // name.
    while (pos < line.size()) {
        size_t sp = line.find(' ', pos);
        std::string tok = line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        size_t eq = tok.find('=');
        if (eq == std::string::npos) {
            if (out.kind == "cmd" && out.name.empty())
                out.name = tok;
        } else {
            // The cut is at the first '=', so a value may itself contain one; a repeated key keeps
            // its last value.
            out.fields[tok.substr(0, eq)] = tok.substr(eq + 1);
        }
        pos = sp == std::string::npos ? line.size() : sp + 1;
    }
    return !out.kind.empty();
}

// Returns false and leaves v alone when the field is missing, empty or has anything after the
// digits, so callers can keep a default.
bool field_int(const LogLine &l, const char *key, int64_t &v) {
    auto it = l.fields.find(key);
    if (it == l.fields.end() || it->second.empty())
        return false;
    char *end = nullptr;
    long long x = std::strtoll(it->second.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    v = x;
    return true;
}

bool field_u32(const LogLine &l, const char *key, uint32_t &v) {
    auto it = l.fields.find(key);
    // strtoull would accept a minus sign and wrap the number round, hence the explicit check for
    // one.
    if (it == l.fields.end() || it->second.empty() || it->second[0] == '-')
        return false;
    char *end = nullptr;
    unsigned long long x = std::strtoull(it->second.c_str(), &end, 10);
    // A value too large even for 64 bits comes back as the maximum, so this range check catches it
    // too.
    if (*end != '\0' || x > 0xFFFFFFFFull)
        return false;
    v = static_cast<uint32_t>(x);
    return true;
}

// Returns 0 for anything that is not a port: "41234\n" gives 41234, while an empty text, "0",
// "70000" and "80x" give 0.
int parse_port(const std::string &text) {
    size_t i = 0;
    int port = 0;
    // Stopping once the value passes 65535 keeps it at 655359 or less, so a long run of digits
    // cannot overflow the int.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535)
        port = port * 10 + (text[i++] - '0');
    if (i == 0 || port <= 0 || port > 65535)
        return 0;
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r' || text[i] == ' '))
        ++i;
    return i == text.size() ? port : 0;
}

} // namespace

// gpio, low_us, tick and answer are required, the rest optional. The tick is written straight into
// out, so out may be partly changed even when the result is false.
bool parse_sim_start(const std::string &line, SimStart &out) {
    LogLine l;
    int64_t gpio = 0, low = 0;
    if (!split_log_line(line, l) || l.kind != "start" || !field_int(l, "gpio", gpio) ||
        !field_int(l, "low_us", low) || !field_u32(l, "tick", out.tick) ||
        !l.fields.count("answer"))
        return false;
    out.wall = l.wall;
    out.gpio = static_cast<int>(gpio);
    out.low_us = static_cast<long>(low);
    out.answer = l.fields["answer"];
    out.bytes = l.fields.count("bytes") ? l.fields["bytes"] : std::string();
    int64_t age = -1;
    out.age_ms = field_int(l, "age_ms", age) ? static_cast<long>(age) : -1;
    out.measured = l.fields.count("measured") ? l.fields["measured"] : std::string();
    return true;
}

bool parse_sim_frame(const std::string &line, SimFrame &out) {
    LogLine l;
    int64_t gpio = 0, edges = 0;
    if (!split_log_line(line, l) || l.kind != "frame" || !field_int(l, "gpio", gpio) ||
        !field_int(l, "edges", edges) || !field_u32(l, "first_tick", out.first_tick) ||
        !field_u32(l, "last_tick", out.last_tick))
        return false;
    out.wall = l.wall;
    out.gpio = static_cast<int>(gpio);
    out.edges = static_cast<int>(edges);
    return true;
}

bool parse_sim_cmd(const std::string &line, SimCmd &out) {
    LogLine l;
    if (!split_log_line(line, l) || l.kind != "cmd" || l.name.empty() ||
        !field_int(l, "p1", out.p1) || !field_int(l, "p2", out.p2) || !field_int(l, "p3", out.p3) ||
        !field_int(l, "res", out.res))
        return false;
    out.wall = l.wall;
    out.name = l.name;
    return true;
}

namespace {

// An empty text gives no parts, but a trailing comma gives an empty last one: "4," becomes "4" and
// "".
std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size() && !text.empty()) {
        size_t comma = text.find(',', from);
        parts.push_back(
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return parts;
}

} // namespace

bool parse_sim_chip(const std::string &line, SimChipOp &out) {
    LogLine l;
    if (!split_log_line(line, l) || l.kind != "chip" || !l.fields.count("op"))
        return false;
    // Most fields of a chip line are optional, so values from an earlier line must be cleared
    // first.
    out = SimChipOp{};
    out.wall = l.wall;
    out.op = l.fields["op"];
    int64_t v = 0;
    if (field_int(l, "chip", v))
        out.chip = static_cast<int>(v);
    if (field_int(l, "level", v))
        out.level = static_cast<int>(v);
    if (field_int(l, "mono_ns", v))
        out.mono_ns = v;
    // With neither key present the lookup yields an empty text, and the list of lines stays empty.
    std::string lines = l.fields.count("lines") ? l.fields["lines"] : l.fields["line"];
    for (const std::string &part : split_commas(lines))
        out.lines.push_back(static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 10)));
    // Flags are hexadecimal and keep the order of the lines, so flags[i] belongs to lines[i].
    for (const std::string &part : split_commas(l.fields["flags"]))
        out.flags.push_back(std::strtoull(part.c_str(), nullptr, 16));
    out.consumer = l.fields["consumer"];
    out.res = l.fields["res"];
    return true;
}

std::vector<int64_t> chip_start_pulses_ns(const std::vector<SimChipOp> &ops, int chip,
                                          unsigned line) {
    constexpr uint64_t kInputFlag = 1u << 2; // GPIO_V2_LINE_FLAG_INPUT
    std::vector<int64_t> pulses;
    int64_t low_since = -1;
    // low_since holds the time the line went low, or -1 while it is not held low. Low at 1000 ns
    // and an input config at 1201000 ns give one pulse of 1200000 ns.
    for (const SimChipOp &op : ops) {
        if (op.chip != chip || op.lines.empty() || op.mono_ns < 0)
            continue;
        for (size_t i = 0; i < op.lines.size(); ++i) {
            if (op.lines[i] != line)
                continue;
            if (op.op == "value") {
                // A repeated low keeps the first time, so the pulse is measured from its
                // beginning; a drive to high discards it.
                low_since = op.level == 0 ? (low_since < 0 ? op.mono_ns : low_since) : -1;
            } else if (op.op == "config" && op.res == "0" && i < op.flags.size() &&
                       (op.flags[i] & kInputFlag) != 0 && low_since >= 0) {
                pulses.push_back(op.mono_ns - low_since);
                low_since = -1;
            }
        }
    }
    return pulses;
}

bool parse_sim_power(const std::string &line, SimPower &out) {
    LogLine l;
    int64_t gpio = 0, level = 0, powered = 0;
    if (!split_log_line(line, l) || l.kind != "power" || !field_int(l, "gpio", gpio) ||
        !field_int(l, "level", level) || !field_int(l, "powered", powered) ||
        !field_u32(l, "tick", out.tick))
        return false;
    out.wall = l.wall;
    out.gpio = static_cast<int>(gpio);
    out.level = static_cast<int>(level);
    out.powered = powered != 0;
    return true;
}

SimDaemon::SimDaemon(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), dir_(make_temp_dir("qsim.")) {
    for (const std::string &arg : extra_args_)
        serves_chips_ =
            serves_chips_ || arg == "--chip-layout" || arg.rfind("--chip-layout=", 0) == 0;
    if (serves_chips_) {
        // Added to extra_args_ itself, so that a restarted daemon serves its chips on the same
        // socket.
        extra_args_.push_back("--chip-socket");
        extra_args_.push_back(chip_socket());
    }
    try {
        launch(0);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the directory has to be
        // removed here.
        remove_tree(dir_);
        throw;
    }
}

SimDaemon::~SimDaemon() {
    // The child must be gone before its directory, which holds its logs and port file.
    stop();
    remove_tree(dir_);
}

std::vector<std::string> SimDaemon::env() const {
    std::vector<std::string> env = {"PIGPIO_ADDR=127.0.0.1", "PIGPIO_PORT=" + port_str()};
    if (!serves_chips_)
        return env;
    env.push_back("QUAVID_SIM_CHIPS=" + chip_socket());
#ifdef QUAVID_TARGET_EMULATOR
    env.push_back(std::string("QEMU_SET_ENV=LD_PRELOAD=") + CHIP_SHIM_LIB);
#else
    env.push_back(std::string("LD_PRELOAD=") + CHIP_SHIM_LIB);
    // The shim comes ahead of a sanitizer's runtime, which would refuse to
    // start for that.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env.push_back(std::string("ASAN_OPTIONS=") +
                  (asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

std::string SimDaemon::log_path() const {
    return dir_ + (generation_ == 0 ? "/sim.log" : "/sim." + std::to_string(generation_) + ".log");
}

bool SimDaemon::running() const {
    return child_ && child_->running();
}

std::string SimDaemon::stderr_so_far() const {
    return old_stderr_ + (child_ ? child_->err_so_far() : std::string());
}

// Port 0 lets the daemon choose and gets one try; a given port is tried again until the deadline.
// Returns with child_ running and port_ set, or throws with child_ empty.
void SimDaemon::launch(int port) {
    const std::string port_file = dir_ + "/port";
    const double give_up = wall_now() + (port == 0 ? 0.0 : kRebindRetryS);
    for (;;) {
        // A file left by the previous process would otherwise be read as the new one's answer.
        std::remove(port_file.c_str());
        std::vector<std::string> argv = {
            SIM_BIN, "--port", std::to_string(port), "--port-file", port_file, "--log", log_path()};
        argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
        child_ = std::make_unique<Child>(argv);
        int got = 0;
        // Also ends as soon as the child exits, so a failed start does not cost the full wait.
        wait_until(
            [&] {
                got = parse_port(read_file(port_file));
                return got != 0 || !child_->running();
            },
            kPortFileWaitS);
        // On a restart another port is a failure, since programs were given the old one through
        // env().
        if (got != 0 && (port == 0 || got == port)) {
            port_ = got;
            return;
        }
        ProcResult r =
            child_->running() ? (child_->signal(SIGKILL), child_->wait(5)) : child_->wait(5);
        child_.reset();
        // An exit with status 0 is not retried. The failed try's stderr is kept before the next
        // one starts.
        if (port != 0 && r.status != 0 && wall_now() < give_up) {
            old_stderr_ += r.err;
            std::this_thread::sleep_for(std::chrono::duration<double>(kRebindPauseS));
            continue;
        }
        // The wrong port is tested first: that child was killed above, and its status 137 (128 +
        // 9) would otherwise read as a missing port file.
        std::string why =
            got != 0 ? "wrote port " + std::to_string(got) + " instead of " + std::to_string(port)
            : r.timed_out || r.status == 128 + SIGKILL
                ? "wrote no port file within 10 s"
                : "exited with status " + std::to_string(r.status);
        throw std::runtime_error("pigpiod-sim " + why + "; stderr:\n" + r.err);
    }
}

std::vector<std::string> SimDaemon::log_lines() const {
    std::vector<std::string> lines;
    for (int g = 0; g <= generation_; ++g) {
        // These names must match those log_path() builds. The files outlast stop(), so events can
        // still be read afterwards.
        std::string path = dir_ + (g == 0 ? "/sim.log" : "/sim." + std::to_string(g) + ".log");
        for (std::string &l : split_lines(read_file(path)))
            lines.push_back(std::move(l));
    }
    return lines;
}

namespace {

// The log lines of one kind, parsed.
template <class Event>
std::vector<Event> parsed(const std::vector<std::string> &lines,
                          bool (*parse)(const std::string &, Event &)) {
    std::vector<Event> v;
    // One object serves all lines, which works because a parser that returns true has set every
    // field.
    Event e;
    for (const std::string &l : lines)
        if (parse(l, e))
            v.push_back(e);
    return v;
}

} // namespace

std::vector<SimStart> SimDaemon::starts() const {
    return parsed(log_lines(), parse_sim_start);
}

std::vector<SimFrame> SimDaemon::frames() const {
    return parsed(log_lines(), parse_sim_frame);
}

std::vector<SimCmd> SimDaemon::cmds() const {
    return parsed(log_lines(), parse_sim_cmd);
}

std::vector<SimPower> SimDaemon::powers() const {
    return parsed(log_lines(), parse_sim_power);
}

std::vector<SimChipOp> SimDaemon::chip_ops() const {
    return parsed(log_lines(), parse_sim_chip);
}

// Does nothing without a child, so it may follow kill9() or an earlier stop(), as it does in the
// destructor.
void SimDaemon::stop() {
    if (!child_)
        return;
    if (child_->running())
        child_->signal(SIGTERM);
    ProcResult r = child_->wait(5);
    old_stderr_ += r.err;
    child_.reset();
}

void SimDaemon::kill9() {
    if (!child_)
        return;
    child_->signal(SIGKILL);
    // Waiting reaps the process and collects the last of its stderr.
    ProcResult r = child_->wait(5);
    old_stderr_ += r.err;
    child_.reset();
}

void SimDaemon::restart() {
    stop();
    // Must come before launch(), which takes the log's name from the generation; the earlier log
    // thus stays untouched.
    ++generation_;
    launch(port_);
}

} // namespace qt
