// The event message file's own version, apart from the product's: it is
// raised only when a text of events.mc changes, so that an upgrade leaves an
// installed quelmo-messages.dll of the same version where it is (Windows
// Installer does not copy a file over one of the same version), while the
// Event Log service may hold it. QUELMO_MESSAGES_SOURCE_SHA256 is
// events.mc's hash as of that version; a test fails when they part.
#pragma once

#define QUELMO_MESSAGES_VERSION_MAJOR 1
#define QUELMO_MESSAGES_VERSION_MINOR 2
#define QUELMO_MESSAGES_VERSION_PATCH 0
#define QUELMO_MESSAGES_VERSION_BUILD 0
#define QUELMO_MESSAGES_SOURCE_SHA256 "f797cd23826b3f13e4ec5a2ee081565d3aae72ec1eb7f6b53493b3cc75bad103"
