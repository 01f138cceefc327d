# shellcheck shell=bash
# What the package checks share; sourced, not run: the shell tests' own
# (fail, counting in $FAILS) and a scratch folder $work, removed on exit.
# shellcheck source=tests/test-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/test-lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
