// The checkpoint log: one plain-text file, "T_KWZ.txt", in the process's
// current directory. A dated version header starts it afresh at each service
// start; every checkpoint appends one "Chpoint " line. Each write opens,
// writes, flushes and closes the file; a file that cannot be opened is not
// written, and nothing is reported.
#pragma once

#include <cstddef>
#include <ctime>

#include "platform.h"

// The version the header shows, printed in this order: 1.0.0.4.
extern const BYTE ProgramVersion[4];

// The log's file name, relative to the current directory.
extern const char kLogFileName[];

// Size of the buffer that receives a formatted header, NUL included.
const size_t kLogHeaderSize = 256;

// Formats the header for the calendar time when: eleven "=", a blank, the
// local time as asctime gives it (its line break included), then
// " Ver: 1.0.0.4 ====" and a line break. Returns the header's length
// without its NUL; a time the platform cannot convert leaves the date out.
size_t FormatLogHeader(time_t when, char header[kLogHeaderSize]);

// Truncates or creates the log and writes the header for the current time.
void WriteLogHeader();

// Appends "Chpoint ", the message and a line break. Safe from any thread:
// lines of concurrent callers never interleave.
void WriteCheckpoint(const char* message);
