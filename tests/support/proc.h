// Running the built programs as real processes from tests: one-shot runs
// with captured output and a time limit, and background children that a test
// talks to while they run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qt {

struct ProcResult {
    int status = -1; // exit status, or 128+signal if killed by a signal
    std::string out, err;
    bool timed_out = false;
};

struct ProcOptions {
    // "NAME=value" adds or overrides a variable of the current environment;
    // "NAME" alone removes it.
    std::vector<std::string> env{};
    std::string cwd{};        // empty: the test's own
    std::string stdin_data{}; // empty: stdin is /dev/null
    double timeout_s = 60;    // run() only; Child::wait() takes its own
    // The child gets SIGKILL when the thread that started it ends, so a
    // crashed test leaves no daemon behind. Turn off for a child that must
    // outlive a short-lived helper thread.
    bool die_with_parent = true;
};

// Runs argv to completion with stdout and stderr captured (both drained
// concurrently, so large output cannot deadlock); SIGKILLs the child's whole
// process group at opt.timeout_s.
ProcResult run(const std::vector<std::string> &argv, const ProcOptions &opt = {});

// A background process with captured output. The destructor sends SIGTERM,
// waits up to 5 s, then SIGKILLs the process group.
class Child {
  public:
    Child(const std::vector<std::string> &argv, const ProcOptions &opt = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig); // to the process itself, not its group
    // Waits for exit (SIGKILL to the group after timeout_s, timed_out set),
    // then returns everything captured. Later calls return the same result.
    ProcResult wait(double timeout_s = 60);
    std::string out_so_far();
    std::string err_so_far();

  private:
    bool reap_locked(bool block); // true once the child has been reaped
    void pump();
    void finish_pump();

    pid_t pid_ = -1;
    std::mutex mu_;
    bool reaped_ = false;
    int raw_status_ = 0;
    bool timed_out_ = false;
    bool finished_ = false;
    std::string out_, err_;
    std::string stdin_data_;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread reader_;
};

// Stops a process with SIGSTOP for as long as this lives (or until
// resume()), so that a failing test never leaves a fixture stopped behind it.
class Paused {
  public:
    explicit Paused(pid_t pid);
    ~Paused() { resume(); }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
    void resume();

  private:
    pid_t pid_;
};

// Lower level: forks and execs argv with the given descriptors as its
// stdin/stdout/stderr (-1: /dev/null) and returns its pid; the caller reaps
// it. With new_session the child leads its own session (no signals from the
// test's terminal or process group), otherwise its own process group.
// Returns -1 with errno set if fork fails; a failed exec exits 127.
pid_t spawn(const std::vector<std::string> &argv, const ProcOptions &opt, int in_fd, int out_fd,
            int err_fd, bool new_session);

// Converts a waitpid() status into an exit code, 128+signal for a signal.
int exit_code(int raw_status);

// The words that run `path`, a program built for the target, from inside
// another launcher (setpriv, a shell): the emulator's command line and the
// path when cross-built, the path alone otherwise. spawn() does this itself
// for a target program it starts directly.
std::vector<std::string> target_command(const std::string &path);

// Where the target's file `path` (as a program built for the target sees
// it) lies on this machine: inside the emulator's root (its -L) when
// cross-built and the file is there, `path` itself otherwise.
std::string target_file(const std::string &path);

// True when the target programs run under an emulator (a cross build).
bool target_emulated();

// A fresh directory "<$TMPDIR or /tmp>/<prefix>XXXXXX".
std::string make_temp_dir(const std::string &prefix);
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path); // empty if unreadable
bool file_exists(const std::string &path);

// Polls pred every step_s until it holds (true) or timeout_s passes (false).
bool wait_until(const std::function<bool()> &pred, double timeout_s, double step_s = 0.01);

// CLOCK_REALTIME in seconds, the clock the daemon log and MariaDB's general
// log use.
double wall_now();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may take it before the caller binds it.
int free_port();

// Splits text into lines without their '\n'; a trailing partial line is kept.
std::vector<std::string> split_lines(const std::string &text);

} // namespace qt
