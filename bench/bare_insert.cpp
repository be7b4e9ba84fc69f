// The floor under QUAVID's storing of a reading: a Connector/C client that
// does nothing but what each stored reading needs, a fresh connection, one
// INSERT and the close, so that the program's own cost shows as the
// difference. It connects as the program does with sql_server=localhost
// (the server's unix socket, MYSQL_UNIX_PORT), and sends the statement the
// program sends for 24.5 C and 65.2 %.
//
//   bare_insert USER PASSWORD_FILE DATABASE TABLE [ITERATIONS [PERIOD_MS]]
//
// Prints one line per iteration: the CLOCK_REALTIME second at which it began
// (6 decimals) and the server's thread id of its connection, by which the
// server's general log finds its INSERT.

#include <mysql.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kHost[] = "localhost";
constexpr long kNsPerMs = 1000000;
constexpr long kNsPerS = 1000000000;
constexpr long kNsPerUs = 1000;
constexpr int kMaxIterations = 100000;
constexpr long kMaxPeriodMs = 3600000;

[[noreturn]] void fail(const char *what, MYSQL *con) {
    std::fprintf(stderr, "bare_insert: %s: %s\n", what, con ? mysql_error(con) : "");
    std::exit(1);
}

long parse_count(const char *text, long lo, long hi, const char *what) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        std::fprintf(stderr, "bare_insert: bad %s: %s\n", what, text);
        std::exit(2);
    }
    return v;
}

std::string read_password(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "bare_insert: %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    std::string pw;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n')
        pw += static_cast<char>(c);
    std::fclose(f);
    return pw;
}

void add_ns(timespec &t, long ns) {
    t.tv_nsec += ns % kNsPerS;
    t.tv_sec += ns / kNsPerS;
    if (t.tv_nsec >= kNsPerS) {
        t.tv_nsec -= kNsPerS;
        ++t.tv_sec;
    }
}

struct Iteration {
    timespec began;
    unsigned long thread_id;
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: bare_insert USER PASSWORD_FILE DATABASE TABLE [ITERATIONS "
                             "[PERIOD_MS]]\n");
        return 2;
    }
    const char *user = argv[1];
    const std::string password = read_password(argv[2]);
    const char *db = argv[3];
    const std::string table = argv[4];
    const int iterations =
        argc > 5 ? static_cast<int>(parse_count(argv[5], 1, kMaxIterations, "ITERATIONS")) : 1;
    const long period_ms = argc > 6 ? parse_count(argv[6], 0, kMaxPeriodMs, "PERIOD_MS") : 0;

    // The program's statement for 24.5 C and 65.2 % (its values are the
    // sensor's floats, printed with six decimals).
    std::string quoted = "`";
    for (char c : table) {
        if (c == '`')
            quoted += '`';
        quoted += c;
    }
    quoted += '`';
    const std::string statement =
        "INSERT INTO " + quoted + " (temp, hum) VALUES (24.500000, 65.199997)";

    if (mysql_library_init(0, nullptr, nullptr))
        fail("mysql_library_init", nullptr);

    std::vector<Iteration> done;
    done.reserve(static_cast<size_t>(iterations));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < iterations; ++i) {
        if (i > 0) {
            add_ns(next, period_ms * kNsPerMs);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        Iteration it{};
        clock_gettime(CLOCK_REALTIME, &it.began);
        MYSQL *con = mysql_init(nullptr);
        if (!con)
            fail("mysql_init", nullptr);
        if (!mysql_real_connect(con, kHost, user, password.c_str(), db, 0, nullptr, 0))
            fail("mysql_real_connect", con);
        if (mysql_query(con, statement.c_str()))
            fail("INSERT", con);
        it.thread_id = mysql_thread_id(con);
        mysql_close(con);
        done.push_back(it);
    }
    mysql_library_end();

    for (const Iteration &it : done)
        std::printf("%lld.%06ld thread=%lu\n", static_cast<long long>(it.began.tv_sec),
                    it.began.tv_nsec / kNsPerUs, it.thread_id);
    return 0;
}
