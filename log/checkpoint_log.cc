#include "checkpoint_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/version.h"

const BYTE ProgramVersion[4] = {QUELMO_VERSION_MAJOR, QUELMO_VERSION_MINOR, QUELMO_VERSION_PATCH,
                                QUELMO_VERSION_BUILD};

const char kLogFileName[] = "T_KWZ.txt";

namespace {

// Serialises every write to the file so that lines from the three threads
// never interleave and a header never lands inside a checkpoint line.
SRWLOCK LogLock = SRWLOCK_INIT;

}  // namespace

void WriteLogHeader() {
  AcquireSRWLockExclusive(&LogLock);
  // Text mode: each "\n" is stored as the platform's line break.
  FILE* file = std::fopen(kLogFileName, "w");
  if (file) {
    // The thread-safe forms give the same text as localtime and asctime.
    time_t now = std::time(nullptr);
    struct tm local;
    char date[64] = "";
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, date) == nullptr) date[0] = '\0';
    char header[256];
    int length = std::snprintf(header, sizeof header, "=========== %s Ver: %d.%d.%d.%d ====\n", date,
                               ProgramVersion[0], ProgramVersion[1], ProgramVersion[2], ProgramVersion[3]);
    if (length > 0)
      std::fwrite(header, 1, static_cast<size_t>(length) < sizeof header ? length : sizeof header - 1, file);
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
