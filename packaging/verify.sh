#!/usr/bin/env bash
# Verifies FILE's Authenticode signature against the root CA_FILE and its
# timestamp against the timestamp authority's root TSA_CA_FILE. osslsigncode
# says "Succeeded" even when the timestamp fails, so each verdict line is
# read: both must say ok. Prints the lines that matter on failure.
#   verify.sh FILE CA_FILE TSA_CA_FILE
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: verify.sh FILE CA_FILE TSA_CA_FILE" >&2; exit 2; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
rc=0
osslsigncode verify -CAfile "$2" -TSA-CAfile "$3" -in "$1" >"$report" 2>&1 || rc=$?
if [ "$rc" -eq 0 ] && grep -qx 'Signature verification: ok' "$report" &&
  grep -qx 'Timestamp Server Signature verification: ok' "$report"; then
  echo "verify: $(basename "$1"): signature and timestamp ok"
  exit 0
fi
echo "verify: $(basename "$1"): not verified (osslsigncode exit code $rc):" >&2
grep -E 'verification|timestamp|Timestamp|Failed|failed|error' "$report" | sed 's/^/  /' >&2 || true
exit 1
