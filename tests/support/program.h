// Running QUAVID itself in tests: the environment that aims it at the
// fixtures, its settings file, and the reading lines of its output.
#pragma once

#include "mariadb_fixture.h"
#include "proc.h"
#include "sim_fixture.h"

#include <string>
#include <vector>

namespace qt {

// Options that run QUAVID in `dir` against this daemon and this database.
ProcOptions program_options(const SimDaemon &sim, const MariaDB &db, const std::string &dir,
                            const std::vector<std::string> &extra_env = {});

// Puts `text` in dir/dht22.ini whole (write and rename), so that a reading
// under way never meets a half-written file.
void replace_settings(const std::string &dir, const std::string &text);

// The reading lines ("S T H") of QUAVID's output, without the settings echo.
std::vector<std::string> reading_lines(const std::string &out);

// How many of them are good readings (status 0).
size_t good_readings(const std::string &out);

} // namespace qt
