// A simulated pigpio daemon (pigpiod-sim) on a free loopback port, with
// its event log parsed for the tests; asked for a board's layout
// (--chip-layout), it also serves that board's GPIO chips to programs run
// with env(), which preloads the chip shim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proc.h"

namespace qt {

// "<wall> start gpio=<g> low_us=<n> tick=<release tick> answer=<what>
//  [bytes=<hex>] [age_ms=<n> measured=<T,H>]"
struct SimStart {
    double wall = 0;
    int gpio = -1;
    long low_us = 0;
    uint32_t tick = 0;
    // The answer's text as configured, or why there was none: "none", "short",
    // "soon", "unpowered", "warming" or "latched".
    std::string answer;
    std::string bytes; // the frame's bytes as hex, where the daemon names them
    // A realistic sensor's drift answer: how old the values it sent were
    // (-1 where not logged), and what it measured anew ("T,H").
    long age_ms = -1;
    std::string measured;
};

// "<wall> frame gpio=<g> edges=<n> first_tick=<t> last_tick=<t>"
struct SimFrame {
    double wall = 0;
    int gpio = -1;
    int edges = 0;
    uint32_t first_tick = 0, last_tick = 0;
};

// "<wall> power gpio=<g> level=<0|1> powered=<0|1> tick=<t>": the power
// pin (--power-gpio) changed.
struct SimPower {
    double wall = 0;
    int gpio = -1;
    int level = 0;
    bool powered = false;
    uint32_t tick = 0;
};

// "<wall> cmd <NAME> p1=<p1> p2=<p2> p3=<p3> res=<result>"
struct SimCmd {
    double wall = 0;
    std::string name;
    int64_t p1 = 0, p2 = 0, p3 = 0;
    int64_t res = 0;
};

// "<wall> chip op=<op> chip=<n> [lines=<l,...>|line=<l>] [consumer=<c>]
//  [flags=<hex,...>] [level=<0|1>] [res=<0|Exxx>] [mono_ns=<t>] ...":
// what was done with the emulated chips. op is open, request, config,
// value (a level driven on a line), release, lost (an edge lost while the
// previous interrupt was pending) or overflow (the oldest event dropped).
struct SimChipOp {
    double wall = 0;
    std::string op;
    int chip = -1;
    std::vector<unsigned> lines; // lines= or line=
    std::vector<uint64_t> flags; // per line, where logged
    int level = -1;
    std::string consumer;
    std::string res;
    int64_t mono_ns = -1; // CLOCK_MONOTONIC, where logged
};

// Parsers for single log lines; false if the line is not of that kind.
bool parse_sim_start(const std::string &line, SimStart &out);
bool parse_sim_frame(const std::string &line, SimFrame &out);
bool parse_sim_cmd(const std::string &line, SimCmd &out);
bool parse_sim_power(const std::string &line, SimPower &out);
bool parse_sim_chip(const std::string &line, SimChipOp &out);

// The start signals driven through chip `chip`'s line `line`, in ns: from
// each drive to low to the next reconfiguration of the line as an input.
std::vector<int64_t> chip_start_pulses_ns(const std::vector<SimChipOp> &ops, int chip,
                                          unsigned line);

class SimDaemon {
  public:
    // Starts SIM_BIN --port 0 --port-file <tmp>/port --log <tmp>/sim.log
    // <extra_args> and waits up to 10 s for the port file; throws with the
    // daemon's stderr if it does not come up. With --chip-layout among the
    // arguments it adds --chip-socket <tmp>/chips.sock.
    explicit SimDaemon(std::vector<std::string> extra_args = {});
    ~SimDaemon();
    SimDaemon(const SimDaemon &) = delete;
    SimDaemon &operator=(const SimDaemon &) = delete;

    int port() const { return port_; }
    std::string port_str() const { return std::to_string(port_); }
    // What a pigpiod_if2 client needs to find this daemon, and with the
    // chips served, what makes a program see them: the shim preloaded (for
    // a cross build through the emulator's QEMU_SET_ENV, so that the native
    // emulator does not try to load it) and the socket it reaches them on.
    std::vector<std::string> env() const;
    bool serves_chips() const { return serves_chips_; }
    std::string chip_socket() const { return dir_ + "/chips.sock"; }
    std::string dir() const { return dir_; }
    // The current process's log; after restart() a new file, while
    // log_lines() and the parsed views cover all of them in order.
    std::string log_path() const;
    bool running() const;
    // Of the current process; for signals such as SIGSTOP (a stalled daemon).
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    std::vector<std::string> log_lines() const;
    std::vector<SimStart> starts() const;
    std::vector<SimFrame> frames() const;
    std::vector<SimCmd> cmds() const;
    std::vector<SimPower> powers() const;
    std::vector<SimChipOp> chip_ops() const;
    std::string stderr_so_far() const;

    void stop();    // SIGTERM, up to 5 s, then SIGKILL
    void kill9();   // SIGKILL: a daemon that dies without closing sockets
    void restart(); // stop if running, then a new process on the same port

  private:
    void launch(int port);

    std::vector<std::string> extra_args_;
    bool serves_chips_ = false;
    std::string dir_;
    int port_ = 0;
    int generation_ = 0;
    std::unique_ptr<Child> child_;
    std::string old_stderr_;
};

} // namespace qt
