#pragma once
#include <string_view>

// Writes one line to standard error, prefixed with the local date and time
// ("2025/01/31 14:05:09 text"). Lines from different threads never
// interleave and come out in the order they were logged. The caller never
// waits for the output itself: lines go through a small queue that one
// thread writes, and while standard error takes nothing (a paused console,
// a pipe nobody reads) lines past what the queue holds are dropped, and a
// later line says how many.
void logLine(std::string_view text);

// Starts the thread that writes the log, so that it is had at start and not
// taken from what connections need later. The first logLine starts it when
// this was not called.
void startLogWriter();

// Waits until every line logged so far has been written.
void flushLog();
