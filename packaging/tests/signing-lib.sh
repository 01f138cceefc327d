# shellcheck shell=bash
# What the signing tests share; sourced, not run. The caller sets WORK (a
# scratch folder) and SOURCE (the source tree) and defines fail.

# A throwaway certificate chain in DIR, valid for two days from now: a root
# CA (root.pem), an intermediate CA (intermediate.pem) and a code-signing
# certificate it issued (signer.pem) with its key, unencrypted PKCS#8
# (signer.key). CN names the chain.
make_chain() {  # DIR CN
  local dir=$1 cn=$2
  mkdir -p "$dir"
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$dir/ca.ext"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$dir/signer.ext"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$cn root" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$dir/root.key" -out "$dir/root.pem" &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn intermediate" -keyout "$dir/intermediate.key" \
        -out "$dir/intermediate.csr" &&
      openssl x509 -req -in "$dir/intermediate.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" -set_serial 2 \
        -days 2 -extfile "$dir/ca.ext" -out "$dir/intermediate.pem" &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn signer" -keyout "$dir/signer.key.pem" \
        -out "$dir/signer.csr" &&
      openssl x509 -req -in "$dir/signer.csr" -CA "$dir/intermediate.pem" -CAkey "$dir/intermediate.key" \
        -set_serial 3 -days 2 -extfile "$dir/signer.ext" -out "$dir/signer.pem" &&
      openssl pkcs8 -topk8 -nocrypt -in "$dir/signer.key.pem" -out "$dir/signer.key"
  } >"$WORK/openssl.txt" 2>&1 || { echo "openssl: $(cat "$WORK/openssl.txt")" >&2; return 1; }
  rm -f "$dir/root.key" "$dir/intermediate.key" "$dir/signer.key.pem" "$dir"/*.csr "$dir"/*.ext
}

# osslsigncode's verdict on FILE's signature against the root CA_FILE only;
# its report is left in $WORK/verify.txt.
verifies() {  # FILE CA_FILE
  osslsigncode verify -CAfile "$2" -in "$1" >"$WORK/verify.txt" 2>&1
}

# shellcheck source=packaging/shipped-lib.sh
. "$SOURCE/packaging/shipped-lib.sh"
SHIPPED_LIST=$SOURCE/packaging/shipped-files.txt

# Every file a build ships, the MSI and the ZIP in BUILD, must be there and
# hold as its programs (exe and dll) exactly the shipped files
# (packaging/shipped-files.txt), each byte for byte the one of that name in
# DIR. With CA_FILE (a signed build) the MSI, and every program inside
# either package, must also verify against that root: so a shipped file
# holding an unsigned program fails. Windows checks a DLL's signature like
# an exe's where policy asks for signed code.
check_shipped() {  # WHAT BUILD DIR [CA_FILE]
  local what=$1 build=$2 dir=$3 ca=${4:-} file kind inner found want
  want=$(shipped_names "$SHIPPED_LIST" | LC_ALL=C sort)
  for kind in x64.msi win64.zip; do
    found=$(find "$build" -maxdepth 1 -name "quelmo-*-$kind" | LC_ALL=C sort)
    if [ "$(wc -w <<<"$found")" -ne 1 ]; then
      fail "$what: want one quelmo-*-$kind in $build, found [$found]"
      continue
    fi
    rm -rf "$WORK/shipped"
    mkdir "$WORK/shipped"
    case "$kind" in
      *.msi)
        msiextract -C "$WORK/shipped" "$found" >"$WORK/extract.txt" 2>&1 ||
          fail "$what: msiextract $(basename "$found"): $(cat "$WORK/extract.txt")"
        if [ -n "$ca" ] && ! verifies "$found" "$ca"; then
          fail "$what: $(basename "$found") does not verify: $(grep -v "^[[:space:]]*$" "$WORK/verify.txt" | tail -n 3)"
        fi
        ;;
      *.zip) (cd "$WORK/shipped" && cmake -E tar xf "$found") || fail "$what: cannot unpack $(basename "$found")" ;;
    esac
    inner=$(cd "$WORK/shipped" && find . -type f \( -iname '*.exe' -o -iname '*.dll' \) | LC_ALL=C sort)
    [ "$(for file in $inner; do basename "$file"; done | LC_ALL=C sort)" = "$want" ] ||
      fail "$what: $(basename "$found") holds the programs [$inner], want [$want]"
    for file in $inner; do
      cmp -s "$WORK/shipped/$file" "$dir/$(basename "$file")" ||
        fail "$what: $(basename "$found") holds a $file that is not the one in $dir"
      if [ -n "$ca" ] && ! verifies "$WORK/shipped/$file" "$ca"; then
        fail "$what: $(basename "$found") holds a $file that does not verify: $(grep -v "^[[:space:]]*$" "$WORK/verify.txt" | tail -n 3)"
      fi
    done
  done
}

# The signature of FILE (verified last) carries the product name and the
# intermediate certificate, so that Windows can build the chain to a root it
# trusts without fetching anything.
check_signature_contents() {  # WHAT FILE CA_FILE
  verifies "$2" "$3" || { fail "$1: $(basename "$2") does not verify"; return; }
  grep -q 'Message digest algorithm *: SHA256' "$WORK/verify.txt" || fail "$1: $(basename "$2") is not SHA-256"
  grep -q 'Text description: Quelmo$' "$WORK/verify.txt" || fail "$1: $(basename "$2") lacks the product name"
  grep -q 'Subject: /CN=.* intermediate$' "$WORK/verify.txt" ||
    fail "$1: $(basename "$2") does not carry the intermediate certificate"
}

# Runs sign.sh with the settings NAME=VALUE... on IN; an older output must
# go too. Each refusal must exit 1, say PHRASE and leave no output file.
expect_refusal() {  # WHAT IN PHRASE SETTING...
  local what=$1 in=$2 phrase=$3 rc=0
  shift 3
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  printf '%s\n' "$@" >"$WORK/settings.txt"
  printf 'old\n' >"$WORK/out/signed.exe"
  "$SOURCE/packaging/sign.sh" "$in" "$WORK/out/signed.exe" "$WORK/settings.txt" >"$WORK/sign.txt" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit code $rc, want 1"
  grep -qF -- "$phrase" "$WORK/sign.txt" || fail "$what: the message lacks \"$phrase\": $(cat "$WORK/sign.txt")"
  [ -z "$(ls -A "$WORK/out")" ] || fail "$what: left $(ls -A "$WORK/out")"
  rm -rf "$WORK/out"
}

# The steps of BUILD's Ninja files that use the signing key (run sign.sh,
# or build_msi.sh with --sign), one a line: the pool, "check" or "sign",
# and the first output as .ninja_log names it.
signing_steps() {  # BUILD
  awk '
    function flush() {
      if (out != "" && (cmd ~ /\/sign\.sh / || cmd ~ / --sign /))
        print (pool == "" ? "-" : pool) "\t" (cmd ~ /sign\.sh --check / ? "check" : "sign") "\t" out
      out = ""; cmd = ""; pool = ""
    }
    /^build / { flush(); out = $2; sub(/:$/, "", out); next }
    /^[^ ]/ { flush(); next }
    /^  COMMAND = / { cmd = $0 }
    /^  pool = / { pool = $3 }
    END { flush() }' "$1/build.ninja"
}

# Every step of BUILD that uses the key runs in one Ninja pool of depth 1,
# so that no two ever run at once, whatever -j: a token signs for one
# process at a time.
check_signing_pool() {  # WHAT BUILD
  local steps outside
  steps=$(signing_steps "$2")
  [ -n "$steps" ] || { fail "$1: no signing step in $2/build.ninja"; return; }
  outside=$(awk -F'\t' '$1 != "quelmo_signing" { printf "%s%s (pool %s)", n++ ? ", " : "", $3, $1 }' <<<"$steps")
  [ -z "$outside" ] || fail "$1: signing steps outside the pool quelmo_signing: $outside"
  # CMake declares the pools in the rules file that build.ninja includes.
  awk '/^pool quelmo_signing$/ { getline; if ($0 ~ /^  depth = 1$/) found = 1 } END { exit !found }' \
    "$2/build.ninja" "$2/CMakeFiles/rules.ninja" || fail "$1: $2 declares no pool quelmo_signing of depth 1"
}

# In the last build of BUILD (its .ninja_log, removed before that build),
# every step that uses the key ran, one after another, and the key's check
# before every signing.
check_signed_in_turn() {  # WHAT BUILD
  awk -F'\t' -v what="$1" '
    NR == FNR { kind[$3] = $2; next }
    /^#/ || !($4 in kind) { next }
    { start[$4] = $1 + 0; end[$4] = $2 + 0 }
    END {
      bad = 0
      for (o in kind)
        if (!(o in start)) { print what ": the step making " o " did not run"; bad = 1 }
      for (a in start)
        for (b in start) {
          if (a != b && start[a] <= start[b] && start[b] < end[a]) {
            printf "%s: %s (%d-%d ms) ran during %s (%d-%d ms)\n", what, b, start[b], end[b], a, start[a], end[a]
            bad = 1
          }
          if (kind[a] == "check" && kind[b] == "sign" && start[b] < end[a]) {
            print what ": " b " used the key before its check"; bad = 1
          }
        }
      exit bad
    }' <(signing_steps "$2") "$2/.ninja_log" >"$WORK/in-turn.txt" || fail "$(cat "$WORK/in-turn.txt")"
}
