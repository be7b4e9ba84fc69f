// The INSERT statements the sink sends: one row for a reading stored at
// once, many for a spool's backlog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What goes into one row of the table.
struct RowValues {
    double timestamp; // seconds since the epoch, when the reading was taken
    float temperature;
    float humidity;
};

// `name` as one identifier: backticks around it, each backtick in it doubled,
// so that no name, however long or odd, can change what the statement does.
std::string quote_identifier(const char *name);

// "INSERT INTO `table` (temp, hum) VALUES (T, H), ..." with the values in six
// decimals; with a time column it is named after hum and set to
// FROM_UNIXTIME of the timestamp, to the microsecond.
std::string insert_statement(const char *table, const std::optional<std::string> &time_column,
                             const RowValues *rows, size_t count);
