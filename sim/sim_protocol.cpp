#include "sim_protocol.h"

#include "sim_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

constexpr size_t kMessageBytes = 16; // cmd, p1, p2, p3 (or result) as uint32 LE
constexpr size_t kDiscardChunkBytes = 4096;
constexpr int kListenBacklog = 64;
constexpr int kReapIntervalMs = 1000; // how often finished client threads are joined
constexpr int kOutOfDescriptorsBackoffMs = 10;

// Hardware revision of a Raspberry Pi 3 Model B, and a pigpio release
// number of the same era: what the client library sees as the daemon's
// identity.
constexpr int kHardwareRevision = 0xa02082;
constexpr int kPigpioVersion = 79;

enum Command : uint32_t {
    kCmdModes = 0,
    kCmdModeg = 1,
    kCmdPud = 2,
    kCmdRead = 3,
    kCmdWrite = 4,
    kCmdWdog = 9,
    kCmdBr1 = 10,
    kCmdBr2 = 11,
    kCmdTick = 16,
    kCmdHwver = 17,
    kCmdNo = 18,
    kCmdNb = 19,
    kCmdNp = 20,
    kCmdNc = 21,
    kCmdPigpv = 26,
    kCmdNoib = 99,
};

// Mnemonics of the daemon's commands, for the log.
constexpr const char *kCommandNames[] = {
    "MODES", "MODEG", "PUD",   "READ",  "WRITE", "PWM",   "PRS",   "PFS",   "SERVO", "WDOG",
    "BR1",   "BR2",   "BC1",   "BC2",   "BS1",   "BS2",   "TICK",  "HWVER", "NO",    "NB",
    "NP",    "NC",    "PRG",   "PFG",   "PRRG",  "HELP",  "PIGPV", "WVCLR", "WVAG",  "WVAS",
    "WVGO",  "WVGOR", "WVBSY", "WVHLT", "WVSM",  "WVSP",  "WVSC",  "TRIG",  "PROC",  "PROCD",
    "PROCR", "PROCS", "SLRO",  "SLR",   "SLRC",  "PROCP", "MICRO", "MILLI", "PARSE", "WVCRE",
    "WVDEL", "WVTX",  "WVTXR", "WVNEW", "I2CO",  "I2CC",  "I2CRD", "I2CWD", "I2CWQ", "I2CRS",
    "I2CWS", "I2CRB", "I2CWB", "I2CRW", "I2CWW", "I2CRK", "I2CWK", "I2CRI", "I2CWI", "I2CPC",
    "I2CPK", "SPIO",  "SPIC",  "SPIR",  "SPIW",  "SPIX",  "SERO",  "SERC",  "SERRB", "SERWB",
    "SERR",  "SERW",  "SERDA", "GDC",   "GPW",   "HC",    "HP",    "CF1",   "CF2",   "BI2CC",
    "BI2CO", "BI2CZ", "I2CZ",  "WVCHA", "SLRI",  "CGI",   "CSI",   "FG",    "FN",    "NOIB",
    "WVTXM", "WVTAT", "PADS",  "PADG",  "FO",    "FC",    "FR",    "FW",    "FS",    "FL",
    "SHELL", "BSPIC", "BSPIO", "BSPIX", "BSCX",  "EVM",   "EVT",   "PROCU", "WVCAP",
};
constexpr uint32_t kCommandNameCount = sizeof kCommandNames / sizeof kCommandNames[0];

uint32_t get_le32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

bool recv_all(int fd, uint8_t *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, buffer + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool send_all(int fd, const uint8_t *buffer, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, buffer + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// None of the commands served here takes extension bytes (they carry
// waveforms, scripts, I2C data and the like), but they must be read to stay
// in step with the stream.
bool discard(int fd, uint32_t count) {
    uint8_t scratch[kDiscardChunkBytes];
    while (count > 0) {
        size_t chunk = count < sizeof scratch ? count : sizeof scratch;
        if (!recv_all(fd, scratch, chunk)) {
            return false;
        }
        count -= static_cast<uint32_t>(chunk);
    }
    return true;
}

std::string command_name(uint32_t cmd) {
    return cmd < kCommandNameCount ? kCommandNames[cmd] : std::to_string(cmd);
}

struct Request {
    uint32_t cmd, p1, p2, p3;
};

// Carries out one command; own_handle is the notification handle this
// connection reports on, if any.
int32_t execute(Line &line, const std::shared_ptr<Peer> &peer, const Request &req,
                int &own_handle) {
    switch (req.cmd) {
    case kCmdModes:
        return line_set_mode(line, req.p1, req.p2);
    case kCmdModeg:
        return line_get_mode(line, req.p1);
    case kCmdPud:
        return line_set_pull(line, req.p1, req.p2);
    case kCmdRead:
        return line_read(line, req.p1);
    case kCmdWrite:
        return line_write(line, req.p1, req.p2);
    case kCmdWdog:
        return line_set_watchdog(line, req.p1, req.p2);
    case kCmdBr1:
        return static_cast<int32_t>(line_read_bank(line, 1));
    case kCmdBr2:
        return static_cast<int32_t>(line_read_bank(line, 2));
    case kCmdTick:
        return static_cast<int32_t>(line_tick(line));
    case kCmdHwver:
        return kHardwareRevision;
    case kCmdPigpv:
        return kPigpioVersion;
    case kCmdNo:
        // Notifications through a pipe under /dev need the daemon's own
        // machine; clients here use the socket form (NOIB).
        return kPiNoHandle;
    case kCmdNoib: {
        if (own_handle >= 0) {
            return kPiNoHandle;
        }
        int handle = notify_open(line, peer);
        if (handle >= 0) {
            own_handle = handle;
        }
        return handle;
    }
    case kCmdNb:
        return notify_watch(line, req.p1, req.p2);
    case kCmdNp:
        return notify_pause(line, req.p1);
    case kCmdNc: {
        int result = notify_close(line, req.p1);
        if (result == 0 && static_cast<int>(req.p1) == own_handle) {
            own_handle = -1;
        }
        return result;
    }
    default:
        return kPiUnknownCommand;
    }
}

void serve(Server &server, Connection &connection) {
    const std::shared_ptr<Peer> &peer = connection.peer;
    int fd = peer->fd;
    log_event("client", "connect fd=%d", fd);
    int own_handle = -1;
    for (;;) {
        uint8_t message[kMessageBytes];
        if (!recv_all(fd, message, sizeof message)) {
            break;
        }
        Request req{get_le32(message), get_le32(message + 4), get_le32(message + 8),
                    get_le32(message + 12)};
        if (!discard(fd, req.p3)) {
            break;
        }
        bool reporting = own_handle >= 0;
        int32_t result = execute(*server.line, peer, req, own_handle);
        log_event("cmd", "%s p1=%u p2=%u p3=%u res=%d", command_name(req.cmd).c_str(), req.p1,
                  req.p2, req.p3, result);
        // Once a connection carries reports, an answer would be read as one.
        if (reporting) {
            continue;
        }
        put_le32(message + 12, static_cast<uint32_t>(result));
        if (!send_all(fd, message, sizeof message)) {
            break;
        }
    }
    notify_forget(*server.line, peer.get());
    // The descriptor itself is closed when the thread is reaped; the client
    // should see the end of the connection now.
    shutdown(fd, SHUT_RDWR);
    log_event("client", "disconnect fd=%d", fd);
    connection.finished.store(true);
}

void reap_finished(Server &server) {
    std::lock_guard lock(server.mutex);
    for (auto it = server.connections.begin(); it != server.connections.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = server.connections.erase(it);
        } else {
            ++it;
        }
    }
}

void accept_client(Server &server) {
    int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors, the pending connection stays readable: back
        // off instead of spinning on it.
        if (errno == EMFILE || errno == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kOutOfDescriptorsBackoffMs));
        }
        return;
    }
    // Reports are 12 bytes each and a reader times edges from them: send
    // every one at once instead of letting Nagle batch them.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_unique<Connection>();
    connection->peer = std::make_shared<Peer>(fd);
    Connection &ref = *connection;
    std::lock_guard lock(server.mutex);
    server.connections.push_back(std::move(connection));
    try {
        ref.thread = std::thread(serve, std::ref(server), std::ref(ref));
    } catch (const std::system_error &e) {
        // Out of threads (a process limit, memory): this client is turned
        // away and the ones already connected go on being served. Dropping
        // the connection's record closes its socket.
        log_event("client", "refused fd=%d error=%d", fd, e.code().value());
        server.connections.pop_back();
    }
}

} // namespace

int server_listen(uint16_t port, uint16_t &bound_port, std::string &error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

void server_run(Server &server, int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{server.listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = poll(fds, 2, kReapIntervalMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            accept_client(server);
        }
        reap_finished(server);
    }
    close(server.listen_fd);
    server.listen_fd = -1;
    {
        std::lock_guard lock(server.mutex);
        for (auto &connection : server.connections) {
            shutdown(connection->peer->fd, SHUT_RDWR);
        }
    }
    std::lock_guard lock(server.mutex);
    for (auto &connection : server.connections) {
        connection->thread.join();
    }
    server.connections.clear();
}
