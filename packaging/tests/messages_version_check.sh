#!/usr/bin/env bash
# The message file's own version must change with its texts: an upgrade
# leaves an installed quelmo-messages.dll of the same version in place, so
# new texts under an old version would never reach a PC. The header keeps
# the hash of events.mc as of its version; they must agree.
#   messages_version_check.sh SOURCE_DIR
set -euo pipefail
source=$1
want=$(sed -n 's/^#define QUELMO_MESSAGES_SOURCE_SHA256 "\([0-9a-f]*\)"$/\1/p' "$source/log/messages_version.h")
got=$(sha256sum "$source/log/events.mc" | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "FAIL: log/events.mc changed (sha256 $got) since log/messages_version.h's version (sha256 ${want:-none}):"
  echo "raise QUELMO_MESSAGES_VERSION_* and put the new hash in QUELMO_MESSAGES_SOURCE_SHA256"
  exit 1
fi
echo "ok: events.mc is the one of the message file's version"
