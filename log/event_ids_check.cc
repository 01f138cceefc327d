// Built on Windows only: the IDs the code reports must be the ones the
// message compiler gave the texts in events.mc, or Event Viewer would show
// another message, or none.
#include "events.h"
#include "log/event_ids.h"

static_assert(kEventSettingsWritten == QUELMO_MSG_SETTINGS_WRITTEN, "events.mc and event_ids.h disagree");
static_assert(kEventSettingsNotWritten == QUELMO_MSG_SETTINGS_NOT_WRITTEN, "events.mc and event_ids.h disagree");
static_assert(kEventNoAdapterKey == QUELMO_MSG_NO_ADAPTER_KEY, "events.mc and event_ids.h disagree");
static_assert(kEventStoppedItself == QUELMO_MSG_STOPPED_ITSELF, "events.mc and event_ids.h disagree");
static_assert(kEventJobCutOff == QUELMO_MSG_JOB_CUT_OFF, "events.mc and event_ids.h disagree");
static_assert(kEventSearchFailed == QUELMO_MSG_SEARCH_FAILED, "events.mc and event_ids.h disagree");
