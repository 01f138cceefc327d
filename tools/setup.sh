#!/usr/bin/env bash
# Installs, with apt-get and only when missing, everything the build, the
# demo and the tests need on a fresh Debian machine.
set -euo pipefail

packages=(
  cmake ninja-build g++            # host build
  libgtest-dev googletest          # tests (googletest: sources for the Windows build)
  g++-mingw-w64-x86-64-posix       # Windows cross-build
  binutils-mingw-w64-x86-64        # windres, objdump
  wine wine64                      # running and testing the Windows build
  zip                              # the Windows package
  wixl msitools                    # the Windows Installer package and reading it back
  osslsigncode openssl             # signing releases; a throwaway certificate in tests
  libengine-pkcs11-openssl         # signing with a key on a PKCS#11 token
  softhsm2                         # a throwaway token in tests
  opensc-pkcs11                    # pkcs11-spy: counts the logins a token sees, in tests
  opensc                           # pkcs11-tool: a token's labels, for the key's URI
  faketime                         # tests that pin the clock to a chosen date
  python3                          # a throwaway timestamp server in the signing tests
  clang-format                     # the code's layout (.clang-format)
  locales                          # a French locale for check_e2e (below)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# check_e2e runs quelmo.exe check under Wine with LC_ALL=fr_FR.UTF-8: Wine
# then gives French texts and code pages, and writes a console's text to the
# terminal in UTF-8, which needs the locale generated.
if ! locale -a 2>/dev/null | grep -qix 'fr_FR.utf-\?8'; then
  echo "setup: generating the locale fr_FR.UTF-8"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i fr_FR -f UTF-8 fr_FR.UTF-8
fi
