// The event message file's own version, apart from the product's: it is
// raised only when a text of events.mc changes, so that an upgrade leaves an
// installed quelmo-messages.dll of the same version where it is (Windows
// Installer does not copy a file over one of the same version), while the
// Event Log service may hold it. log/messages_history.tsv records the
// table of each version; a test fails when the table built from events.mc
// is not the newest recorded, or when a recorded ID changed its level or
// its number of insertion strings.
#pragma once

#define QUELMO_MESSAGES_VERSION_MAJOR 1
#define QUELMO_MESSAGES_VERSION_MINOR 3
#define QUELMO_MESSAGES_VERSION_PATCH 0
#define QUELMO_MESSAGES_VERSION_BUILD 0
