/*
 * Starts programs as child processes, collects their output and offers the small file, port and
 * waiting helpers the fixtures build on. spawn() does everything that allocates before the fork
 * and leaves the child only raw system calls. Child adds pipes and a reader thread: pump() moves
 * stdin, stdout and stderr through one poll loop, while wait() or the destructor reaps the process
 * and then ends the reader through finish_pump(). The mutex guards the collected output and the
 * reaped state; the pipe ends belong to the reader once it runs. In a cross-built test, programs
 * of the test's own machine are started through an emulator.
 */
#include "proc.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace qt {
namespace {

// How long the destructor waits after SIGTERM before it sends SIGKILL.
constexpr double kTermGraceS = 5.0;
// Output still arriving after the child has exited comes from grandchildren
// holding its pipes; that long we keep reading, then give up on them.
constexpr double kDrainAfterExitS = 2.0;
constexpr size_t kReadChunkBytes = 65536;
constexpr double kReapPollMaxS = 0.01;

// A change "NAME=value" replaces the variable, a bare "NAME" removes it, and later changes win
// over earlier ones. The character after the name must be '=', so "PATH" leaves "PATHEXT=x" alone.
std::vector<std::string> merged_env(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        size_t eq = change.find('=');
        std::string name = change.substr(0, eq);
        std::erase_if(env, [&](const std::string &v) {
            return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
                   v[name.size()] == '=';
        });
        if (eq != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The search is done before the fork, as it allocates, and uses the PATH of the merged
// environment, so a test can change it. A name that is not found comes back without a slash, which
// spawn() reports as ENOENT.
std::string resolve_program(const std::string &name, const std::vector<std::string> &env) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string &v : env)
        if (v.rfind("PATH=", 0) == 0)
            path = v.substr(5);
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The emulator's command line, cross-built; empty otherwise.
std::vector<std::string> emulator_command() {
    std::vector<std::string> words;
#ifdef QUAVID_TARGET_EMULATOR
    // Words are separated by '|', so a word may contain spaces.
    std::stringstream emulator(QUAVID_TARGET_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        words.push_back(part);
#endif
    return words;
}

#ifdef QUAVID_TARGET_EMULATOR
// The ELF machine of a file; 0 for anything else (a script, say).
unsigned elf_machine(const std::string &path) {
    // 20 bytes: the 16 of e_ident, two of e_type and two of e_machine. A shorter file fails the
    // read and counts as no ELF file.
    unsigned char head[EI_NIDENT + 4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(head), sizeof head) ||
        std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return 0;
    // e_machine follows e_type right after e_ident in both ELF classes, in
    // the file's byte order.
    const unsigned first = head[EI_NIDENT + 2], second = head[EI_NIDENT + 3];
    // For example, the bytes 3e 00 in a little-endian file give 0x003e, which is 62 (x86-64).
    return head[EI_DATA] == ELFDATA2MSB ? first << 8 | second : second << 8 | first;
}

// Cross-built, this process runs under the emulator, and the host cannot
// exec a program of this process's machine (QUAVID, or this test program
// again) by itself: such a program goes through the emulator as well, host
// programs (the simulated daemon, MariaDB, sh) run as they are. LD_PRELOAD
// is meant for the guest's loader, not a dynamically linked emulator's own:
// it is handed over with -E.
void wrap_target_program(std::string &program, std::vector<std::string> &args,
                         std::vector<std::string> &env) {
    static const unsigned own_machine = elf_machine("/proc/self/exe");
    if (program.find('/') == std::string::npos || elf_machine(program) != own_machine)
        return;
    std::string target = program;
    // Read here, under the emulator, it names this test program; in a fresh
    // emulator process it would name the emulator.
    if (target == "/proc/self/exe")
        target = std::filesystem::read_symlink(target).string();
    std::vector<std::string> wrapped = emulator_command();
    auto preload = std::find_if(env.begin(), env.end(), [](const std::string &v) {
        return v.rfind("LD_PRELOAD=", 0) == 0;
    });
    if (preload != env.end()) {
        wrapped.insert(wrapped.end(), {"-E", *preload});
        env.erase(preload);
    }
    // The result is: emulator words, then -E with the preload if there was one, then -0 with the
    // caller's argv[0], then the target and its own arguments. Options must come before the
    // target, or the target would receive them.
    wrapped.insert(wrapped.end(), {"-0", args.at(0), target});
    wrapped.insert(wrapped.end(), args.begin() + 1, args.end());
    // This word does not pass through resolve_program(), so it has to contain a slash, or spawn()
    // treats it as not found.
    program = wrapped.at(0);
    args = std::move(wrapped);
}
#endif

// Only async-signal-safe calls between fork and exec: the test process has
// other threads, whose locks may be held at the moment of the fork.
void write_all_raw(int fd, const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Runs in the forked child after its stderr is in place, so the text ends up in the caller's
// captured stderr and the status is 127, as with a shell. strerrordesc_np takes no locks, unlike
// strerror. _exit skips the atexit handlers inherited from the test process, which would otherwise
// tear down its fixtures.
void fail_in_child(const std::string &prefix, int err) {
    write_all_raw(2, prefix.data(), prefix.size());
    const char *desc = strerrordesc_np(err);
    if (desc)
        write_all_raw(2, desc, strlen(desc));
    write_all_raw(2, "\n", 1);
    _exit(127);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The -1 makes a second call harmless and tells pump() that the stream is done.
void close_fd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Close-on-exec is set at creation: a fork in another thread could otherwise pass a write end to
// an unrelated program, and the reader would see no end of file until that one exits.
void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

void sleep_s(double s) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep leaves the remaining time in ts, so a signal does not shorten the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// For deadlines: setting the system clock does not move it.
double mono_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

std::vector<std::string> target_command(const std::string &path) {
    std::vector<std::string> words = emulator_command();
    words.push_back(path);
    return words;
}

// Looks the absolute path up below each directory given to the emulator with -L and returns the
// first that exists. The two are joined without a separator, so the path must begin with a slash.
// Without an emulator the path comes back as it is.
std::string target_file(const std::string &path) {
    const std::vector<std::string> words = emulator_command();
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-L" && file_exists(words[i + 1] + path))
            return words[i + 1] + path;
    }
    return path;
}

bool target_emulated() {
    return !emulator_command().empty();
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
int exit_code(int raw_status) {
    if (WIFEXITED(raw_status))
        return WEXITSTATUS(raw_status);
    if (WIFSIGNALED(raw_status))
        return 128 + WTERMSIG(raw_status);
    return -1;
}

// The check for a positive pid matters: kill() with 0 signals the caller's own process group and
// with -1 every process it may signal. resume() sets -1, so a repeated call does nothing.
Paused::Paused(pid_t pid) : pid_(pid) {
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void Paused::resume() {
    if (pid_ > 0)
        kill(pid_, SIGCONT);
    pid_ = -1;
}

// Returns the pid, or -1 with errno set when the fork fails. A program that cannot be executed
// still yields a pid; its child then writes a message and exits with 127. A negative descriptor
// means /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const ProcOptions &opt, int in_fd, int out_fd,
            int err_fd, bool new_session) {
    if (argv.empty())
        throw std::invalid_argument("qt::spawn: empty argv");
    std::vector<std::string> env = merged_env(opt.env);
    std::string program = resolve_program(argv[0], env);
    std::vector<std::string> argv_copy = argv;
#ifdef QUAVID_TARGET_EMULATOR
    wrap_target_program(program, argv_copy, env);
#endif
    // These point into the strings of env and argv_copy, which must not change from here to the
    // execve.
    std::vector<char *> envp, args;
    for (std::string &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    for (std::string &a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string exec_msg = "qt::spawn: cannot execute " + program + ": ";
    const std::string cwd_msg = "qt::spawn: cannot enter " + opt.cwd + ": ";
    const bool die_with_parent = opt.die_with_parent;
    const char *cwd = opt.cwd.empty() ? nullptr : opt.cwd.c_str();

    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        throw std::system_error(errno, std::generic_category(), "open /dev/null");
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(devnull);
        // Child reads errno after the call, and close() may have overwritten it.
        errno = e;
        return -1;
    }
    if (pid == 0) {
        int fds[3] = {in_fd < 0 ? devnull : in_fd, out_fd < 0 ? devnull : out_fd,
                      err_fd < 0 ? devnull : err_fd};
        // Lift every source out of 0..2 first so no dup2 below clobbers a
        // source that is still to be copied.
        for (int &fd : fds)
            if (fd < 3)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // A failed F_DUPFD_CLOEXEC above shows up here as a negative source. The copies dup2 makes
        // have no close-on-exec flag, so 0..2 survive the execve.
        for (int i = 0; i < 3; ++i)
            if (fds[i] < 0 || dup2(fds[i], i) < 0)
                _exit(127);
        // Drops what the test process had open without close-on-exec, so the program gets 0, 1 and
        // 2 and nothing else.
        close_range(3, ~0U, 0);

        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across execve, as does the signal mask reset below; with
        // SIGTERM blocked, for instance, a polite stop would have no effect. The calls for SIGKILL
        // and SIGSTOP fail, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);

        // Either way the child leads its own process group, so kill(-pid) reaches its descendants
        // in that group and not the test process.
        if (new_session)
            setsid();
        else
            setpgid(0, 0);
        if (die_with_parent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the prctl, its death signal will not come
            // any more. Linux sends that signal when the forking thread ends, so a child started
            // from a short-lived thread dies with that thread.
            if (getppid() != parent)
                _exit(127);
        }
        if (cwd && chdir(cwd) != 0)
            fail_in_child(cwd_msg, errno);
        // Without a slash, execve would look in the current directory, which the PATH search did
        // not choose.
        if (program.find('/') == std::string::npos)
            fail_in_child(exec_msg, ENOENT);
        execve(program.c_str(), args.data(), envp.data());
        fail_in_child(exec_msg, errno);
    }
    close(devnull);
    // Both sides set the group, so a kill(-pid) right after we return cannot
    // miss it; a session leader sets its own.
    if (!new_session)
        setpgid(pid, pid);
    return pid;
}

Child::Child(const std::vector<std::string> &argv, const ProcOptions &opt)
    : stdin_data_(opt.stdin_data) {
    // The stdin pipe is made only when there is data; otherwise in[0] stays -1 and the child reads
    // end of file from /dev/null.
    int out[2], err[2], in[2] = {-1, -1};
    make_pipe(out);
    make_pipe(err);
    make_pipe(wake_fd_);
    if (!stdin_data_.empty())
        make_pipe(in);
    pid_ = spawn(argv, opt, in[0], out[1], err[1], false);
    // Saved before the closes below can change it.
    int spawn_errno = errno;
    // The parent's copies of the child's ends must go, or the reader would never see end of file
    // on stdout and stderr.
    close(out[1]);
    close(err[1]);
    close_fd(in[0]);
    if (pid_ < 0) {
        close(out[0]);
        close(err[0]);
        close_fd(in[1]);
        close_fd(wake_fd_[0]);
        close_fd(wake_fd_[1]);
        throw std::system_error(spawn_errno, std::generic_category(), "fork");
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    in_fd_ = in[1];
    // pump() serves three pipes from one thread, so a write larger than the room in the stdin pipe
    // must not block it while the child waits for its output to be read.
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    if (in_fd_ >= 0)
        set_nonblocking(in_fd_);
    // Started last, as the thread uses the descriptors set above without a lock.
    reader_ = std::thread([this] { pump(); });
}

// SIGTERM goes to the child alone so it can shut down its own helpers; if it is still there after
// 5 s, the whole group gets SIGKILL. A child that was already reaped gets no signal.
Child::~Child() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!reap_locked(false)) {
        kill(pid_, SIGTERM);
        // Released because the predicate and the reader thread take the same mutex.
        lock.unlock();
        wait_until(
            [this] {
                std::lock_guard<std::mutex> g(mu_);
                return reap_locked(false);
            },
            kTermGraceS);
        lock.lock();
        if (!reap_locked(false)) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            reap_locked(true);
        }
    }
    lock.unlock();
    finish_pump();
    close_fd(wake_fd_[0]);
    close_fd(wake_fd_[1]);
}

// The caller holds mu_. Once reaped_ is set the pid may belong to another process, so the
// signalling code looks at it under the same lock before each kill.
bool Child::reap_locked(bool block) {
    if (reaped_)
        return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        raw_status_ = st;
    } else if (r < 0) {
        // Someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)).
        reaped_ = true;
        raw_status_ = -1;
    }
    return reaped_;
}

bool Child::running() {
    std::lock_guard<std::mutex> lock(mu_);
    return !reap_locked(false);
}

// A child that has exited but is not yet reaped still holds its pid, so the signal cannot hit
// another process.
void Child::signal(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_)
        kill(pid_, sig);
}

// Returns once the child has exited, or kills its group at the deadline; the status is then
// normally 137 with timed_out set. A further call returns the same result.
ProcResult Child::wait(double timeout_s) {
    const double deadline = mono_now() + timeout_s;
    // Polls quickly at first so short programs cost little: 0.5, 1, 2, 4 and 8 ms, then 10 ms each
    // time.
    double step = 0.0005;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (reap_locked(false))
                break;
            if (mono_now() >= deadline) {
                kill(-pid_, SIGKILL);
                // Reaches the child even if it has moved to another process group.
                kill(pid_, SIGKILL);
                timed_out_ = true;
                reap_locked(true);
                break;
            }
        }
        sleep_s(step);
        step = std::min(step * 2, kReapPollMaxS);
    }
    // Called without the lock, since the reader needs it to store its last output and to finish.
    finish_pump();
    std::lock_guard<std::mutex> lock(mu_);
    ProcResult r;
    r.status = raw_status_ == -1 ? -1 : exit_code(raw_status_);
    r.out = out_;
    r.err = err_;
    r.timed_out = timed_out_;
    return r;
}

std::string Child::out_so_far() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Child::err_so_far() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

// The reader thread. One poll loop serves all streams, because reading them one after the other
// could hang with a child that has filled the pipe not being read. It ends when each stream is
// closed or a byte arrives on the wake pipe.
void Child::pump() {
    // A child that stops reading its stdin must not kill the test with
    // SIGPIPE: blocked here, the write just fails with EPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t written = 0;
    std::vector<char> buf(kReadChunkBytes);
    for (;;) {
        struct pollfd pfd[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_fd_ >= 0) {
            i_out = n;
            pfd[n++] = {out_fd_, POLLIN, 0};
        }
        if (err_fd_ >= 0) {
            i_err = n;
            pfd[n++] = {err_fd_, POLLIN, 0};
        }
        if (in_fd_ >= 0) {
            i_in = n;
            pfd[n++] = {in_fd_, POLLOUT, 0};
        }
        // Tested before the wake pipe is added; polling that one alone would make finish_pump()
        // wait its full 2 s for nothing.
        if (n == 0)
            break;
        int i_wake = n;
        pfd[n++] = {wake_fd_[0], POLLIN, 0};
        if (poll(pfd, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pfd[i_wake].revents)
            break;
        // One read per turn. On a hang-up the read first returns what is left in the pipe and only
        // later 0, so the last output is not lost. Closing sets the descriptor to -1, which leaves
        // the stream out of the next poll.
        auto drain = [&](int idx, int &fd, std::string &sink) {
            if (idx < 0 || !pfd[idx].revents)
                return;
            ssize_t r = read(fd, buf.data(), buf.size());
            if (r > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                sink.append(buf.data(), static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fd);
            }
        };
        drain(i_out, out_fd_, out_);
        drain(i_err, err_fd_, err_);
        if (i_in >= 0 && pfd[i_in].revents) {
            // 150000 bytes go out as at most 65536, 65536 and 18928; a short write just continues
            // from `written`.
            size_t len = std::min(stdin_data_.size() - written, kReadChunkBytes);
            ssize_t w = write(in_fd_, stdin_data_.data() + written, len);
            if (w > 0)
                written += static_cast<size_t>(w);
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == stdin_data_.size()) {
                if (w < 0 && errno == EPIPE) {
                    struct timespec zero {};
                    // Takes the SIGPIPE of the failed write off this thread; the zero timeout
                    // returns at once if none is pending.
                    sigtimedwait(&pipe_set, nullptr, &zero);
                }
                // After the last byte, this is what gives the child its end of file.
                close_fd(in_fd_);
            }
        }
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
}

// Call after the child is reaped and without mu_. Gives the reader up to 2 s to reach the end of
// the streams, then wakes and joins it; output that comes later is not collected. Does nothing
// once joined.
void Child::finish_pump() {
    if (!reader_.joinable())
        return;
    wait_until(
        [this] {
            std::lock_guard<std::mutex> lock(mu_);
            return finished_;
        },
        kDrainAfterExitS, 0.001);
    char stop = 1;
    // If the reader has already ended, the byte stays unread in the pipe.
    write_all_raw(wake_fd_[1], &stop, 1);
    reader_.join();
}

// A program that cannot be started gives status 127 and the reason in err; a failed pipe or fork
// throws.
ProcResult run(const std::vector<std::string> &argv, const ProcOptions &opt) {
    Child child(argv, opt);
    return child.wait(opt.timeout_s);
}

std::string make_temp_dir(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X in the string itself and creates the directory for this user
    // only.
    if (!mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    return tmpl;
}

void remove_tree(const std::string &path) {
    if (path.empty() || path == "/")
        return;
    // Errors are dropped, since this is called from destructors, where an exception would end the
    // process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closed before the check, because a full disk may only show when the buffer is flushed.
    f.close();
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// A missing file reads as "", so a caller can poll a log that does not exist yet.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
// With 1 s and steps of 0.4 s it is tested at about 0, 0.4, 0.8 and 1.2 s.
bool wait_until(const std::function<bool()> &pred, double timeout_s, double step_s) {
    const double deadline = mono_now() + timeout_s;
    for (;;) {
        if (pred())
            return true;
        if (mono_now() >= deadline)
            return false;
        sleep_s(step_s);
    }
}

// Real time, for comparison with time stamps made by other processes; deadlines use mono_now().
double wall_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which one. The port is released
// before returning, so another process may take it first; callers need a retry, as Broker has.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int e = errno;
        close(s);
        throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:0");
    }
    close(s);
    return ntohs(a.sin_port);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

} // namespace qt
