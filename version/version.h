// The one place the version is written down: the log header, the Windows
// version resource and the package all take it from here.
#pragma once

#define QUELMO_VERSION_MAJOR 1
#define QUELMO_VERSION_MINOR 0
#define QUELMO_VERSION_PATCH 0
#define QUELMO_VERSION_BUILD 4
