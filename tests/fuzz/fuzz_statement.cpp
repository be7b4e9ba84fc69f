// The INSERT statement built for a reading, fed arbitrary table names and
// values. Input: bytes 0-3 and 4-7 are the temperature and the humidity as
// single-precision floats in the machine's byte order (any pattern, NaN and
// infinities too); the rest is the table name with its NUL bytes dropped, as
// a settings file can hold no NUL in a value.
//
// Whatever the name, the statement must be exactly one INSERT into one
// quoted identifier that reads back as the name, with nothing after the
// value list.

#include "fuzz_check.h"
#include "program_under_test.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kValueBytes = 2 * sizeof(float);

std::string printedValue(float value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
    return buf;
}

bool startsWith(const std::string &s, size_t at, const std::string &prefix) {
    return s.compare(at, prefix.size(), prefix) == 0;
}

// Reads the quoted identifier starting at `at` (its opening backtick) as the
// server does: a doubled backtick stands for one, a lone one closes it.
// Returns the position after the closing backtick, or npos when it never
// closes.
size_t readIdentifier(const std::string &s, size_t at, std::string &name) {
    for (size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] != '`') {
            name += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '`') {
            name += '`';
            ++i;
        } else {
            return i + 1;
        }
    }
    return std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    float temperature = 0.0f;
    float humidity = 0.0f;
    if (size >= kValueBytes) {
        memcpy(&temperature, data, sizeof temperature);
        memcpy(&humidity, data + sizeof temperature, sizeof humidity);
        data += kValueBytes;
        size -= kValueBytes;
    }
    std::string table;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            table += static_cast<char>(data[i]);

    const RowValues row{0, temperature, humidity};
    const std::string statement = insert_statement(table.c_str(), RowColumns{}, &row, 1);

    const std::string head = "INSERT INTO `";
    FUZZ_CHECK(startsWith(statement, 0, head), "statement \"%s\"", statement.c_str());
    FUZZ_CHECK(statement.find('\0') == std::string::npos, "NUL in the statement");
    std::string name;
    const size_t after = readIdentifier(statement, head.size() - 1, name);
    FUZZ_CHECK(after != std::string::npos, "identifier never closed: \"%s\"", statement.c_str());
    FUZZ_CHECK(name == table, "identifier reads back as \"%s\", table \"%s\"", name.c_str(),
               table.c_str());
    const std::string tail =
        " (temp, hum) VALUES (" + printedValue(temperature) + ", " + printedValue(humidity) + ")";
    FUZZ_CHECK(statement.compare(after, std::string::npos, tail) == 0,
               "after the identifier: \"%s\", expected \"%s\"", statement.c_str() + after,
               tail.c_str());
    return 0;
}
