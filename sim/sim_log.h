// Event log of the simulated GPIO daemon. Tests and benchmarks parse it, so
// every line has the same shape: "<wall seconds.micros> <event> key=value...".
#pragma once

#include <cstdio>

// Opens the log: a path to append to, "-" for stderr, or empty for no log.
// Returns false (with errno set) if the file cannot be opened.
bool log_open(const char *path);
void log_close();

// Writes one event line and flushes it, so that a reader tailing the file sees
// the event as soon as it happened. Thread-safe.
void log_event(const char *event, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
