// The version as the program's texts show it, "MAJOR.MINOR.PATCH.BUILD",
// made from version.h's numbers in this one place for the console's texts,
// the check's JSON and the last insertion string of every event.
#pragma once

#include "version/version.h"

#define QUELMO_VERSION_TEXT_NUMBER_(x) #x
#define QUELMO_VERSION_TEXT_NUMBER(x) QUELMO_VERSION_TEXT_NUMBER_(x)

inline constexpr char kVersionText[] = QUELMO_VERSION_TEXT_NUMBER(QUELMO_VERSION_MAJOR) "." QUELMO_VERSION_TEXT_NUMBER(
    QUELMO_VERSION_MINOR) "." QUELMO_VERSION_TEXT_NUMBER(QUELMO_VERSION_PATCH) "." QUELMO_VERSION_TEXT_NUMBER(QUELMO_VERSION_BUILD);
