// The checkpoint log: one plain-text file, "T_KWZ.txt", in the process's
// current directory. A dated version header starts it afresh at each service
// start; every checkpoint appends one "Chpoint " line. Each write opens,
// writes, flushes and closes the file; a file that cannot be opened is not
// written, and nothing is reported.
#pragma once

#include "platform.h"

// The version the header shows, printed in this order: 1.0.0.4.
extern const BYTE ProgramVersion[4];

// The log's file name, relative to the current directory.
extern const char kLogFileName[];

// Truncates or creates the log and writes the two-line dated header.
void WriteLogHeader();

// Appends "Chpoint ", the message and a line break. Safe from any thread:
// lines of concurrent callers never interleave.
void WriteCheckpoint(const char* message);
