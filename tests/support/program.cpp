/*
 * Assembles the environment and working directory for a QUAVID run from the two fixtures, swaps
 * its settings file, and picks the readings out of its captured output. A reading is told from the
 * settings echo only by having no colon, and the count of good readings works on that same
 * filtered list.
 */
#include "program.h"

#include <cstdio>

namespace qt {

ProcOptions program_options(const SimDaemon &sim, const MariaDB &db, const std::string &dir,
                            const std::vector<std::string> &extra_env) {
    ProcOptions opt;
    // A test run under a service manager must not speak to it.
    opt.env = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    for (const auto &e : sim.env())
        opt.env.push_back(e);
    for (const auto &e : db.env())
        opt.env.push_back(e);
    for (const auto &e : extra_env)
        opt.env.push_back(e);
    opt.cwd = dir;
    return opt;
}

void replace_settings(const std::string &dir, const std::string &text) {
    write_file(dir + "/dht22.ini.new", text);
    // Both names lie in one directory, so the rename replaces an existing dht22.ini in a single
    // step.
    rename((dir + "/dht22.ini.new").c_str(), (dir + "/dht22.ini").c_str());
}

std::vector<std::string> reading_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (const auto &l : split_lines(out))
        if (l.find(':') == std::string::npos) // the echo's lines all have one
            lines.push_back(l);
    return lines;
}

size_t good_readings(const std::string &out) {
    size_t n = 0;
    for (const auto &l : reading_lines(out))
        n += l.rfind("0 ", 0) == 0;
    return n;
}

} // namespace qt
