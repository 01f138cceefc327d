#include "checkpoint_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "version/version.h"

const BYTE ProgramVersion[4] = {QUELMO_VERSION_MAJOR, QUELMO_VERSION_MINOR, QUELMO_VERSION_PATCH,
                                QUELMO_VERSION_BUILD};

const char kLogFileName[] = "T_KWZ.txt";

namespace {

// Serialises every write to the file so that lines from the three threads
// never interleave and a header never lands inside a checkpoint line.
SRWLOCK LogLock = SRWLOCK_INIT;

}  // namespace

// The header's time is a 64-bit value, good past 2038.
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits");

size_t FormatLogHeader(time_t when, char header[kLogHeaderSize]) {
  // The thread-safe forms give the same text as localtime and asctime.
  struct tm local;
  char date[64] = "";
  if (localtime_r(&when, &local) == nullptr || asctime_r(&local, date) == nullptr) date[0] = '\0';
  int length = std::snprintf(header, kLogHeaderSize, "=========== %s Ver: %d.%d.%d.%d ====\n", date,
                             ProgramVersion[0], ProgramVersion[1], ProgramVersion[2], ProgramVersion[3]);
  if (length < 0) {
    header[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(length) < kLogHeaderSize ? length : kLogHeaderSize - 1;
}

void WriteLogHeader() {
  AcquireSRWLockExclusive(&LogLock);
  // Text mode: each "\n" is stored as the platform's line break.
  FILE* file = std::fopen(kLogFileName, "w");
  if (file) {
    char header[kLogHeaderSize];
    std::fwrite(header, 1, FormatLogHeader(std::time(nullptr), header), file);
    std::fflush(file);
    std::fclose(file);
  }
  ReleaseSRWLockExclusive(&LogLock);
}

void WriteCheckpoint(const char* message) {
  AcquireSRWLockExclusive(&LogLock);
  FILE* file = std::fopen(kLogFileName, "a+");
  if (file) {
    static const char kPrefix[] = "Chpoint ";
    std::fwrite(kPrefix, 1, sizeof kPrefix - 1, file);
    if (message) std::fwrite(message, 1, std::strlen(message), file);
    std::fwrite("\n", 1, 1, file);
    std::fflush(file);
    std::fclose(file);
  }
  ReleaseSRWLockExclusive(&LogLock);
}
