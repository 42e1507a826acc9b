#!/usr/bin/env bash
# The installer package, checked as a user meets it: built by
# scripts/package, signed with a throwaway certificate, and installed,
# upgraded and removed by Wine's msiexec in a prefix of its own.
#
#   package_checks.sh build     packages this version, a rebuild of it
#                               trusting another digest, the next version
#                               and a next version whose service cannot be
#                               registered; checks the executable's
#                               hardening and the tables the packaging step
#                               finishes
#   package_checks.sh signing   signs both artifacts with a PKCS#12 file and
#                               with a key on a SoftHSM2 token, each
#                               time-stamped by a local authority, verifies
#                               them, and sees a one-byte change fail
#   package_checks.sh msiexec   install, install of the rebuild over it,
#                               repair, failed upgrade, upgrade in place,
#                               uninstall; the package the signing step
#                               signed through the token installs
#
# Environment (CTest sets it): VELTRIN_SOURCE_DIR, VELTRIN_PACKAGE_TESTS_DIR,
# WINEPREFIX, VELTRIN_PROBE_EXE, VELTRIN_KEEP_ALIVE_EXE,
# VELTRIN_FILE_VERSION_EXE, VELTRIN_RELEASE_CORE_DIR (where the msiexec step
# stages the release build's sample core). The msiexec step starts the
# service on port 47890 and leaves nothing running when it ends.
set -uo pipefail

: "${VELTRIN_SOURCE_DIR:?}" "${VELTRIN_PACKAGE_TESTS_DIR:?}" "${WINEPREFIX:?}" "${VELTRIN_RELEASE_CORE_DIR:?}"
: "${VELTRIN_PROBE_EXE:?}" "${VELTRIN_KEEP_ALIVE_EXE:?}" "${VELTRIN_FILE_VERSION_EXE:?}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

readonly SERVICE=VeltrinHelperService
readonly SERVICE_KEY='HKLM\System\CurrentControlSet\Services\VeltrinHelperService'
readonly UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
readonly EVENT_SOURCE_KEY='SYSTEM\CurrentControlSet\Services\EventLog\Application\VeltrinHelperService'
readonly WAIT_MS=20000
packages="$VELTRIN_PACKAGE_TESTS_DIR"
readonly UUID_NAMESPACE=6ba7b810-9dad-11d1-80b4-00c04fd430c8  # for packages the checks finish
current="$packages/current"  # this version
rebuild="$packages/rebuild"  # this version again, trusting another digest
next="$packages/next"        # the next patch version, for the upgrade
broken="$packages/broken"    # the next version, its service not registrable
row_changed="$packages/row-changed"  # the next version, one table row changed
work="$packages/work"        # output of the wine commands and the checks
install_dir="$WINEPREFIX/drive_c/Program Files/Veltrin"
mkdir -p "$work"
# check, expect, summary, windows_path
. "$(dirname "${BASH_SOURCE[0]}")/../support/check_tally.sh"
. "$(dirname "${BASH_SOURCE[0]}")/core_lifetime_checks.sh"

info() { sed -n "s/^$2: //p" "$1/build-info.txt"; }
msi_of() { ls "$1"/veltrin-helper-service-*-x64.msi; }

# --- build ---------------------------------------------------------------------
# Shipped without debug information, which Windows debuggers and crash dump
# tools find through the executable's debug directory: a CodeView entry
# naming the PDB beside it by file name, GUID and age.
readonly PDB_NAME=veltrin-helper-service.pdb
# A GUID as llvm-pdbutil prints it, from its 16 bytes as stored (the first
# three fields little-endian), as llvm-readobj prints them.
guid_of_bytes() {
  awk '{ gsub(/[()]/, ""); printf "{%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s}\n", $4, $3, $2, $1, $6, $5, $8, $7, $9, $10, $11, $12, $13, $14, $15, $16 }'
}
stripped_with_pdb() {
  local exe="$current/veltrin-helper-service.exe" pdb="$current/$PDB_NAME" guid age
  x86_64-w64-mingw32-objdump -h "$exe" >"$work/sections.out" || { why="objdump -h failed"; return 1; }
  expect "debug sections left in the executable: $(grep -o '\.debug_[a-z_]*' "$work/sections.out" | tr '\n' ' ')" \
    bash -c "! grep -q '\.debug_' '$work/sections.out'"
  llvm-readobj-16 --coff-debug-directory "$exe" >"$work/debug-directory.out" 2>&1 || { why="llvm-readobj failed"; return 1; }
  expect "no CodeView entry in the debug directory: $(tr '\n' ' ' <"$work/debug-directory.out")" \
    grep -q 'PDBSignature: 0x53445352' "$work/debug-directory.out" || return 1
  expect "the debug directory names $(sed -n 's/^ *PDBFileName: //p' "$work/debug-directory.out"), not $PDB_NAME beside it" \
    [ "$(sed -n 's/^ *PDBFileName: //p' "$work/debug-directory.out")" = "$PDB_NAME" ]
  llvm-pdbutil-16 dump --summary --modules "$pdb" >"$work/pdb.out" 2>&1 || { why="llvm-pdbutil cannot read $PDB_NAME: $(head -n 3 "$work/pdb.out")"; return 1; }
  guid=$(sed -n 's/^ *PDBGUID: //p' "$work/debug-directory.out" | guid_of_bytes)
  age=$(sed -n 's/^ *PDBAge: //p' "$work/debug-directory.out")
  expect "the executable's PDB GUID $guid is not the PDB's: $(grep GUID "$work/pdb.out")" \
    grep -qx " *GUID: $guid" "$work/pdb.out"
  expect "the executable's PDB age $age is not the PDB's: $(grep Age "$work/pdb.out")" grep -qx " *Age: $age" "$work/pdb.out"
  expect "the PDB has no module of the service's own sources" grep -q 'main\.cpp\.obj' "$work/pdb.out"
  expect "SHA256SUMS does not match the artifacts" bash -c "cd '$current' && sha256sum --quiet -c SHA256SUMS"
}

# What binary checkers look for in the shipped executable.
hardened() {
  local exe="$current/veltrin-helper-service.exe" flag
  x86_64-w64-mingw32-objdump -p "$exe" >"$work/headers.out" || { why="objdump -p failed"; return 1; }
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT TERMINAL_SERVICE_AWARE; do
    expect "no $flag in DllCharacteristics" grep -qw "$flag" "$work/headers.out"
  done
  expect "relocations stripped" bash -c "! grep -q 'relocations stripped' '$work/headers.out'"
  expect "no base relocation directory" grep -q 'Base Relocation Directory \[\.reloc\]' "$work/headers.out"
  # The symbols are in the PDB.
  llvm-pdbutil-16 dump --publics "$current/$PDB_NAME" >"$work/symbols.out" 2>&1
  expect "no stack protector: __stack_chk_fail is not linked" grep -q '`__stack_chk_fail`' "$work/symbols.out"
  expect "no checked copies (_FORTIFY_SOURCE): no __*_chk function is linked" grep -qE '`__[a-z]+_chk`' "$work/symbols.out"
}

table() {  # table PACKAGE-DIR TABLE: its rows as msiinfo exports them
  msiinfo export "$(msi_of "$1")" "$2" 2>/dev/null | tr -d '\r' | tail -n +4
}
field() { awk -F '\t' -v key="$2" -v n="$3" '$1 == key { print $n }' <<<"$1"; }  # field ROWS KEY N

# The rows the packaging step sets after wixl, read back.
finished_tables() {
  local exe_version sequence
  # The vital bit (0x8000) with normal error control (1).
  expect "ServiceInstall ErrorControl: $(field "$(table "$current" ServiceInstall)" ServiceRegistration 6), not 32769" \
    [ "$(field "$(table "$current" ServiceInstall)" ServiceRegistration 6)" = 32769 ]
  # Restart after 5 s, 5 s, then 60 s; reset after a day; on install and repair.
  expect "failure actions: $(table "$current" MsiServiceConfigFailureActions)" [ "$(table "$current" MsiServiceConfigFailureActions)" = \
    "$(printf 'RestartOnFailure\tVeltrinHelperService\t5\t86400\t\t\t1[~]1[~]1\t5000[~]5000[~]60000\tServiceExecutable')" ]
  expect "no failure actions flag: $(table "$current" MsiServiceConfig)" [ "$(table "$current" MsiServiceConfig)" = \
    "$(printf 'FailureActionsFlag\tVeltrinHelperService\t5\t4\t1\tServiceExecutable')" ]
  sequence=$(table "$current" InstallExecuteSequence)
  expect "MsiConfigureServices not between InstallServices and StartServices" \
    [ "$(field "$sequence" InstallServices 3)" -lt "$(field "$sequence" MsiConfigureServices 3)" ] &&
    [ "$(field "$sequence" MsiConfigureServices 3)" -lt "$(field "$sequence" StartServices 3)" ]
  # The older product is removed inside the transaction, before anything else.
  expect "RemoveExistingProducts at $(field "$sequence" RemoveExistingProducts 3), not right after InstallInitialize" \
    [ "$(field "$sequence" RemoveExistingProducts 3)" -gt "$(field "$sequence" InstallInitialize 3)" ] &&
    [ "$(field "$sequence" RemoveExistingProducts 3)" -lt "$(field "$sequence" ProcessComponents 3)" ]
  expect "the upgrade does not include the same version: $(table "$current" Upgrade)" \
    [ "$(awk -F '\t' '$7 == "WIX_UPGRADE_DETECTED" { print $5 }' <<<"$(table "$current" Upgrade)")" = 513 ]
  # The install folder: private, with explicit permissions.
  expect "the install folder is a public property: $(table "$current" Directory | tr '\t\n' ' ;')" \
    [ "$(awk -F '\t' '$2 == "ProgramFiles64Folder" { print $1 }' <<<"$(table "$current" Directory)")" = InstallFolder ]
  expect "the install folder's permissions: $(table "$current" MsiLockPermissionsEx)" [ "$(field "$(table "$current" MsiLockPermissionsEx)" InstallFolderPermissions 4)" = \
    'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)' ]
  expect "the install folder is not a CreateFolder row" [ "$(field "$(table "$current" CreateFolder)" InstallFolder 2)" = ServiceExecutable ]
  expect "ARPNOMODIFY is not set" [ "$(field "$(table "$current" Property)" ARPNOMODIFY 2)" = 1 ]
  # The File row's version is the executable's.
  exe_version="$(info "$current" version).0"
  expect "the File row's version: $(field "$(table "$current" File)" ServiceExe 5), not $exe_version" \
    [ "$(field "$(table "$current" File)" ServiceExe 5)" = "$exe_version" ]
  expect "the File row's language: $(field "$(table "$current" File)" ServiceExe 6), not 1033" \
    [ "$(field "$(table "$current" File)" ServiceExe 6)" = 1033 ]
  expect "a file hash for the versioned executable" [ -z "$(table "$current" MsiFileHash)" ]
  # The event source: the executable's message table for the Application
  # log, the three types, and the row that removes the key on uninstall
  # (the crash dump rows beside them: crash_dump_rows).
  local registry
  registry=$(key="$EVENT_SOURCE_KEY" awk -F '\t' '$3 == ENVIRON["key"]' <<<"$(table "$current" Registry)" |
    cut -f 2-6 | LC_ALL=C sort)
  expect "the event source's rows: $registry" [ "$registry" = "$(printf '%s\n' \
    "2	$EVENT_SOURCE_KEY	-		ServiceExecutable" \
    "2	$EVENT_SOURCE_KEY	EventMessageFile	[#ServiceExe]	ServiceExecutable" \
    "2	$EVENT_SOURCE_KEY	TypesSupported	#7	ServiceExecutable")" ]
}

# The message table the Application log renders the events from: its
# blocks of ids (with their severity bits) cover every event id.
message_table() {
  x86_64-w64-mingw32-windres -J coff -i "$current/veltrin-helper-service.exe" -O rc >"$work/resources.rc" 2>&1 ||
    { why="windres cannot read the executable's resources: $(head -n 3 "$work/resources.rc")"; return 1; }
  expect "no message table resource" grep -q 'RT_MESSAGETABLE' "$work/resources.rc"
  local bound
  for bound in 0x40000001L 0x40000003L 0x40000014L 0x40000015L 0x8000000aL 0x8000000cL 0x80000016L 0xc000000bL; do
    expect "the message table has no block bound $bound" grep -q "$bound" "$work/resources.rc"
  done
}

# Windows Error Reporting's settings for the service's crashes: a minidump,
# the last five, in a folder of the package that only SYSTEM and
# Administrators read; the key removed on uninstall.
readonly DUMPS_KEY='SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps\veltrin-helper-service.exe'
crash_dump_rows() {
  local rows
  rows=$(key="$DUMPS_KEY" awk -F '\t' '$2 == 2 && $3 == ENVIRON["key"] && $6 == "CrashDumps" { print $4 "=" $5 }' <<<"$(table "$current" Registry)" | LC_ALL=C sort)
  expect "the LocalDumps rows (HKLM, the crash dump component): $(tr '\n' ' ' <<<"$rows")" [ "$rows" = \
    "$(printf '%s\n' '-=' 'DumpCount=#5' 'DumpFolder=#%%ProgramData%\Veltrin\CrashDumps' 'DumpType=#1')" ]
  expect "the crash dump component is not 64-bit (Win64)" \
    [ $(( $(field "$(table "$current" Component)" CrashDumps 4) & 256 )) -eq 256 ]
  expect "the dump folder is not %ProgramData%\\Veltrin\\CrashDumps: $(table "$current" Directory | tr '\t\n' ' ;')" \
    [ "$(field "$(table "$current" Directory)" CrashDumpFolder 2):$(field "$(table "$current" Directory)" VeltrinDataFolder 2)" = VeltrinDataFolder:CommonAppDataFolder ]
  expect "the dump folder's permissions: $(table "$current" MsiLockPermissionsEx)" \
    [ "$(field "$(table "$current" MsiLockPermissionsEx)" CrashDumpFolderPermissions 4)" = 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' ]
}

# Product codes: one per version and executable; package codes: one per
# package content, a change to the package source alone included.
codes_differ() {
  local codes dir
  for dir in "$current" "$rebuild" "$next"; do info "$dir" "product code"; done >"$work/product-codes.out"
  expect "product codes shared: $(tr '\n' ' ' <"$work/product-codes.out")" [ "$(sort -u "$work/product-codes.out" | wc -l)" -eq 3 ]
  for dir in "$current" "$rebuild" "$next"; do info "$dir" "package code"; done >"$work/package-codes.out"
  expect "package codes shared: $(tr '\n' ' ' <"$work/package-codes.out")" [ "$(sort -u "$work/package-codes.out" | wc -l)" -eq 3 ]
  codes=$(msiinfo suminfo "$(msi_of "$current")" | sed -n 's/^Revision number (UUID): //p')
  expect "the summary's package code $codes is not the one build-info.txt names" [ "$codes" = "$(info "$current" "package code")" ]
  # The same executable packaged from the source and from copies changed in
  # one place: in the summary (Comments) and in a table (ServiceInstall).
  local edited="$work/edited" finish="$VELTRIN_SOURCE_DIR/packaging/windows/finish_msi.py" edit code
  local source="$VELTRIN_SOURCE_DIR/packaging/windows/veltrin-helper-service.wxs"
  rm -rf "$edited" && mkdir -p "$edited" && cp "$current/veltrin-helper-service.exe" "$edited/"
  : >"$work/edited-codes.out"
  for edit in 's/^//' 's/Comments="/Comments="Edited: /' 's/Description="Starts/Description="Edited: starts/'; do
    sed "$edit" "$source" >"$edited/edited.wxs"
    (cd "$edited" && TZ=UTC wixl -a x64 -D Version=1.0.0 -D ProductCode=00000000-0000-0000-0000-000000000001 \
      -D PackageCode=00000000-0000-0000-0000-000000000000 -D ServiceExe=veltrin-helper-service.exe \
      -o edited.msi edited.wxs) >/dev/null 2>&1 || { why="wixl failed with $edit"; return 1; }
    code=$(/usr/bin/python3 "$finish" "$edited/edited.msi" "$edited/veltrin-helper-service.exe" "$UUID_NAMESPACE" 0) ||
      { why="finish_msi.py failed with $edit"; return 1; }
    echo "$code $edit" >>"$work/edited-codes.out"
  done
  # Product code, then package code: both new for every change.
  expect "a change to the package source alone keeps the product code: $(tr '\n' ';' <"$work/edited-codes.out")" \
    [ "$(cut -d' ' -f1 "$work/edited-codes.out" | sort -u | wc -l)" -eq 3 ]
  expect "a change to the package source alone keeps the package code: $(tr '\n' ';' <"$work/edited-codes.out")" \
    [ "$(cut -d' ' -f2 "$work/edited-codes.out" | sort -u | wc -l)" -eq 3 ]
  expect "the row-changed package keeps a code of the next version: $(info "$row_changed" "product code")" \
    [ "$(info "$row_changed" "product code")" != "$(info "$next" "product code")" ] &&
    [ "$(info "$row_changed" "package code")" != "$(info "$next" "package code")" ]
}

# The next version with one table row changed (the service's description)
# and its codes made again, as a packaging-only rebuild would have them.
make_row_changed_next() {
  rm -rf "$row_changed" && mkdir -p "$row_changed" && cp "$(msi_of "$next")" "$next/veltrin-helper-service.exe" "$row_changed/" ||
    return 1
  local msi codes product package
  msi=$(msi_of "$row_changed")
  msibuild "$msi" -q "UPDATE \`ServiceInstall\` SET \`Description\` = 'Changed: the package only' WHERE \`ServiceInstall\` = 'ServiceRegistration'" &&
    codes=$(/usr/bin/python3 "$VELTRIN_SOURCE_DIR/packaging/windows/finish_msi.py" --codes "$msi" "$UUID_NAMESPACE" 0) ||
    return 1
  read -r product package <<<"$codes"
  sed -e "s/^product code: .*/product code: {$product}/" -e "s/^package code: .*/package code: {$package}/" \
    "$next/build-info.txt" >"$row_changed/build-info.txt"
}

# The next version, its service given a type no service control manager
# takes: its installation must fail at InstallServices. The package code is
# set again for the changed content.
make_broken_next() {
  rm -rf "$broken" && mkdir -p "$broken" && cp "$next/build-info.txt" "$broken/" &&
    cp "$(msi_of "$next")" "$broken/" || return 1
  local msi
  msi=$(msi_of "$broken")
  msibuild "$msi" -q "UPDATE \`ServiceInstall\` SET \`ServiceType\` = 30583 WHERE \`ServiceInstall\` = 'ServiceRegistration'" &&
    (cd "$VELTRIN_SOURCE_DIR/packaging/windows" && /usr/bin/python3 -c '
import sys, uuid, msi_summary
msi_summary.pin(sys.argv[1], str(uuid.uuid5(uuid.UUID(sys.argv[2]), msi_summary.content_digest(sys.argv[1]))), 0)' \
      "$msi" "$UUID_NAMESPACE")
}

step_build() {
  "$VELTRIN_SOURCE_DIR/scripts/package" --out "$current" || return 1
  local version
  version=$(info "$current" version)
  local next_version="${version%.*}.$((${version##*.} + 1))"
  local other_digest
  other_digest=$(printf 'another core' | sha256sum | cut -d' ' -f1)
  "$VELTRIN_SOURCE_DIR/scripts/package" --digest "$other_digest" --out "$rebuild" || return 1
  "$VELTRIN_SOURCE_DIR/scripts/package" --version "$next_version" --out "$next" || return 1
  make_broken_next || { echo "making the broken next version failed"; return 1; }
  make_row_changed_next || { echo "making the row-changed next version failed"; return 1; }
  check "the executable stripped, its debug directory naming the PDB beside it with its GUID and age" stripped_with_pdb
  check "hardened: ASLR (high entropy), DEP, Terminal Server aware, relocations, stack protector, checked copies" hardened
  check "finished tables: vital service, failure actions, folder permissions, upgrade schedule, versioned file, event source" finished_tables
  check "the executable's message table holds every event id" message_table
  check "product and package codes: one per package content, each from its own namespace" codes_differ
  check "crash dumps: the LocalDumps rows (expandable folder, minidump, five kept, key removed), the folder's permissions" crash_dump_rows
  summary
}

# --- signing -------------------------------------------------------------------
make_certificate() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Veltrin package test/O=Veltrin" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -passout "file:$dir/password" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>"$dir/openssl.log" &&
    cp "$dir/password" "$dir/password.out" &&
    # One file for both would be read as two lines, one for each.
    openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/cert.pem" -passin "file:$dir/password" \
      -passout "file:$dir/password.out" -out "$dir/cert.pfx" 2>>"$dir/openssl.log"
}
verifies() { osslsigncode verify -CAfile "$cert_pem" -in "$1" >"$work/verify.out" 2>&1; }

# The first byte of TEXT inside FILE, changed: a byte the signature covers.
change_one_byte() {
  local file=$1 text=$2 offset byte
  offset=$(grep -obaF -m 1 "$text" "$file" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || return 1
  byte=$(dd if="$file" bs=1 skip="$offset" count=1 2>/dev/null)
  [ "$byte" = X ] && byte=Y || byte=X
  printf '%s' "$byte" | dd of="$file" bs=1 seek="$offset" conv=notrunc 2>/dev/null
}

# A time-stamp authority of the checks' own on 127.0.0.1: openssl ts
# behind timestamp_authority.py, its certificate for time stamping only.
tsa_pid="" tsa_url="" tsa_cert=""
start_time_stamp_authority() {
  local dir="$packages/tsa"
  rm -rf "$dir" && mkdir -p "$dir" && chmod 700 "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Veltrin test time-stamp authority/O=Veltrin" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>"$dir/openssl.log" || return 1
  echo 01 >"$dir/serial"
  cat >"$dir/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/cert.pem
certs = $dir/cert.pem
signer_key = $dir/key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/timestamp_authority.py" "$dir/tsa.cnf" "$dir/port" 2>"$work/tsa.log" &
  tsa_pid=$!
  for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
  [ -s "$dir/port" ] || return 1
  tsa_url="http://127.0.0.1:$(cat "$dir/port")/"
  tsa_cert="$dir/cert.pem"
}
stop_time_stamp_authority() {
  [ -z "$tsa_pid" ] || { kill "$tsa_pid" 2>/dev/null; wait "$tsa_pid" 2>/dev/null; tsa_pid=""; }
}

# Verifies with the test's certificate and authority, and shows the time
# stamp: the authority's signature over it checked.
verifies() {
  osslsigncode verify -CAfile "$cert_pem" -TSA-CAfile "$tsa_cert" -in "$1" >"$work/verify.out" 2>&1
}
time_stamped() {
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify.out" &&
    grep -q 'Issuer: /CN=Veltrin test time-stamp authority' "$work/verify.out"
}

# Both artifacts of a signed package folder verify, SHA-256, with a time
# stamp, signed by the test's certificate; the package holds the signed
# executable.
signed_package_verifies() {  # signed_package_verifies DIR
  local signed=$1 exe="$1/veltrin-helper-service.exe" msi artifact inside
  msi=$(msi_of "$signed")
  for artifact in "$exe" "$msi"; do
    expect "$(basename "$artifact") does not verify: $(cat "$work/verify.out")" verifies "$artifact" || return 1
    expect "$(basename "$artifact"): the signature is not SHA-256: $(grep -i digest "$work/verify.out")" grep -qi 'sha256' "$work/verify.out"
    expect "$(basename "$artifact") has no time stamp of the local authority: $(cat "$work/verify.out")" time_stamped
    expect "$(basename "$artifact") is not signed by the test's certificate" grep -q 'Subject: /CN=Veltrin package test' "$work/verify.out"
  done
  (cd "$work" && rm -rf extracted && mkdir extracted && cd extracted && msiextract "$msi" >/dev/null 2>&1)
  inside=$(find "$work/extracted" -name veltrin-helper-service.exe | head -n 1)
  expect "the package does not hold the signed executable" cmp -s "$inside" "$exe"
  expect "SHA256SUMS does not match the signed artifacts" bash -c "cd '$signed' && sha256sum --quiet -c SHA256SUMS"
  expect "build-info.txt does not say signed" grep -qx 'signed: yes' "$signed/build-info.txt"
  expect "build-info.txt does not name the time-stamp authority" grep -qxF "time stamp: $tsa_url" "$signed/build-info.txt"
}

cert_pem=""
signed_and_verified() {
  local keys="$packages/signing-key" signed="$packages/signed"
  : >"$work/verify.out"
  rm -rf "$keys" && mkdir -p "$keys" && chmod 700 "$keys"
  head -c 18 /dev/urandom | base64 >"$keys/password"
  expect "making the certificate: $(cat "$keys/openssl.log" 2>/dev/null)" make_certificate "$keys" || return 1
  cert_pem="$keys/cert.pem"
  expect "starting the time-stamp authority: $(cat "$work/tsa.log" "$packages/tsa/openssl.log" 2>/dev/null)" \
    start_time_stamp_authority || return 1
  expect "scripts/package --sign failed" "$VELTRIN_SOURCE_DIR/scripts/package" --sign "$keys/cert.pfx" \
    --password-file "$keys/password" --timestamp-url "$tsa_url" --out "$signed" || return 1
  signed_package_verifies "$signed"
  expect "build-info.txt does not say the key is in a PKCS#12 file" grep -qx 'signing key: PKCS#12 file' "$signed/build-info.txt"
  # An unsigned build verifies as unsigned, not as signed.
  expect "the unsigned executable verifies" bash -c "! osslsigncode verify -CAfile '$cert_pem' -in '$current/veltrin-helper-service.exe' >/dev/null 2>&1"
}

# The same key and certificate on a SoftHSM2 token of the checks' own,
# reached through its PKCS#11 module by URI, the PIN in a file.
readonly SOFTHSM_MODULE=/usr/lib/softhsm/libsofthsm2.so
readonly TOKEN_URI="pkcs11:token=veltrin-test"
make_token() {
  local dir=$1 keys=$2 pin
  mkdir -p "$dir/tokens" && chmod 700 "$dir"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" >"$dir/softhsm2.conf"
  export SOFTHSM2_CONF="$dir/softhsm2.conf"
  head -c 9 /dev/urandom | base64 >"$dir/pin"
  pin=$(cat "$dir/pin")
  softhsm2-util --init-token --free --label veltrin-test --so-pin "$pin" --pin "$pin" &&
    openssl pkcs8 -topk8 -nocrypt -passin "file:$keys/password" -in "$keys/key.pem" -out "$dir/key.p8" &&
    softhsm2-util --import "$dir/key.p8" --token veltrin-test --label signing --id 01 --pin "$pin" &&
    rm -f "$dir/key.p8" &&
    openssl x509 -in "$keys/cert.pem" -outform DER -out "$dir/cert.der" &&
    pkcs11-tool --module "$SOFTHSM_MODULE" --token-label veltrin-test --login --pin "$pin" \
      --write-object "$dir/cert.der" --type cert --id 01 --label signing
}

signed_through_token() {
  [ -n "$cert_pem" ] && [ -n "$tsa_url" ] || { why="no key or time-stamp authority (the first signing check failed)"; return 1; }
  local token="$packages/token" signed="$packages/signed-pkcs11"
  rm -rf "$token"
  make_token "$token" "$packages/signing-key" >"$work/token.log" 2>&1
  expect "making the token: $(cat "$work/token.log")" [ $? -eq 0 ] || return 1
  expect "scripts/package through PKCS#11 failed" "$VELTRIN_SOURCE_DIR/scripts/package" \
    --pkcs11-module "$SOFTHSM_MODULE" --pkcs11-key "$TOKEN_URI;object=signing;type=private" \
    --pkcs11-cert "$TOKEN_URI;object=signing;type=cert" --password-file "$token/pin" \
    --timestamp-url "$tsa_url" --out "$signed" || return 1
  signed_package_verifies "$signed"
  expect "build-info.txt does not say the key is on a token" grep -qx 'signing key: PKCS#11 token' "$signed/build-info.txt"
}

one_byte_changed_fails() {
  [ -n "$cert_pem" ] || { why="no signed artifacts"; return 1; }
  local signed="$packages/signed" digest
  digest=$(info "$signed" "trusted digest (EXPECTED_SHA256)")
  cp "$signed/veltrin-helper-service.exe" "$work/changed.exe"
  cp "$(msi_of "$signed")" "$work/changed.msi"
  expect "no trusted digest in the executable" change_one_byte "$work/changed.exe" "$digest"
  expect "no product name in the package" change_one_byte "$work/changed.msi" "Veltrin Helper Service"
  expect "the changed executable still verifies" bash -c "! osslsigncode verify -CAfile '$cert_pem' -in '$work/changed.exe' >'$work/changed-exe.out' 2>&1"
  expect "the changed package still verifies" bash -c "! osslsigncode verify -CAfile '$cert_pem' -in '$work/changed.msi' >'$work/changed-msi.out' 2>&1"
}

step_signing() {
  trap stop_time_stamp_authority EXIT
  check "signed with a PKCS#12 file, time-stamped: both verify, SHA-256, the time stamp, the package holds the signed executable" signed_and_verified
  check "signed with a key on a SoftHSM2 token through PKCS#11, time-stamped: both verify, SHA-256, the time stamp" signed_through_token
  check "one changed byte: neither verifies" one_byte_changed_fails
  stop_time_stamp_authority
  rm -rf "$packages/signing-key" "$packages/token" "$packages/tsa"
  summary
}

# --- msiexec -------------------------------------------------------------------
# Every probe command prints a line. A run that printed nothing did not get
# as far (Wine failed to start it, or it died first): it is tried once more,
# and what Wine said about it is kept in probe-failures.err.
probe() {
  local rc=0
  wine "$VELTRIN_PROBE_EXE" "$@" >"$work/probe.out" 2>"$work/probe.err" || rc=$?
  [ -s "$work/probe.out" ] && return $rc
  echo "note: the probe printed nothing for '$*' (exit code $rc); tried again"
  { echo "== probe $* (exit code $rc)"; cat "$work/probe.err"; } >>"$work/probe-failures.err"
  sleep 1
  wine "$VELTRIN_PROBE_EXE" "$@" >"$work/probe.out" 2>"$work/probe.err"
}
port_open() { ss -Hltn 'sport = :47890' | grep -q .; }
msiexec() {  # msiexec LOG-NAME ARGS...: msiexec's exit code; its log in $work
  local log=$1
  shift
  wine msiexec "$@" /qn "/l*v" "$(windows_path "$work/$log.log")" >"$work/$log.out" 2>&1
}
reg_value() {  # reg_value KEY NAME: the value's data, as reg query prints it
  wine reg query "$1" /v "$2" >"$work/reg.out" 2>&1 || return 1
  tr -d '\r' <"$work/reg.out" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The product entries of the package (any version) in the Uninstall key.
installed_versions() {
  wine reg query "$UNINSTALL_KEY" /s >"$work/uninstall.out" 2>&1
  tr -d '\r' <"$work/uninstall.out" | awk '
    /^HKEY/ { ours = 0 }
    /DisplayName .*Veltrin Helper Service/ { ours = 1 }
    /DisplayVersion/ { version = $NF }
    /^$/ { if (ours) print version; ours = 0; version = "" }
    END { if (ours) print version }'
}

keep_alive_pid=""
end_step() {
  probe status && grep -q "state=4" "$work/probe.out" && probe stop "$WAIT_MS"
  [ -n "$keep_alive_pid" ] && kill "$keep_alive_pid" 2>/dev/null && wait "$keep_alive_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  true
}

new_prefix() {
  if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"; fi
  wine wineboot -i >"$work/wineboot.out" 2>&1
  # Until this server has ended, a second services.exe can appear.
  wineserver -w
  # Wine's services.exe stops every service a few seconds after the last
  # ordinary process of the prefix has ended.
  wine "$VELTRIN_KEEP_ALIVE_EXE" >"$work/keep-alive.out" 2>&1 &
  keep_alive_pid=$!
  probe wait-settled "$WAIT_MS"
}

# Running, listening, and answering ping with the package's trusted digest.
serving() {  # serving PACKAGE-DIR
  probe wait-running "$WAIT_MS"
  expect "the service is not Running: $(cat "$work/probe.out")" grep -q "state=4" "$work/probe.out" || return 1
  for _ in $(seq 200); do port_open && break; sleep 0.1; done
  local body=""
  for _ in $(seq 20); do
    body=$(curl -s -m 2 http://127.0.0.1:47890/ping) && break
    sleep 0.1
  done
  expect "ping answered '$body', not the package's digest" [ "$body" = "$(info "$1" "trusted digest (EXPECTED_SHA256)")" ]
}

# The installed executable is the package's, with the package's version.
installed_file_is() {  # installed_file_is PACKAGE-DIR
  local exe="$install_dir/veltrin-helper-service.exe" version
  expect "no $exe" [ -f "$exe" ] || return 1
  expect "the installed executable is not the one of $(basename "$1")" cmp -s "$exe" "$1/veltrin-helper-service.exe"
  version=$(info "$1" version)
  wine "$VELTRIN_FILE_VERSION_EXE" "$(windows_path "$exe")" >"$work/file-version.raw" 2>&1
  tr -d '\r' <"$work/file-version.raw" >"$work/file-version.out"
  expect "the installed versions: $(installed_versions | tr '\n' ' '), not only $version" \
    [ "$(installed_versions)" = "$version" ]
  if grep -qx 'version=none' "$work/file-version.out"; then
    echo "note: this build's executable has no version resource; the installed file is checked by its bytes"
  else
    expect "the installed file's version: $(cat "$work/file-version.out"), not $version" \
      grep -qx "version=$version\(\.0\)\?" "$work/file-version.out"
  fi
}

install_package() {  # install_package LOG-NAME PACKAGE-DIR [PROPERTY=VALUE...]: installs, serving
  local log=$1 dir=$2
  shift 2
  msiexec "$log" /i "$(windows_path "$(msi_of "$dir")")" "$@"
  expect "msiexec /i $(basename "$(msi_of "$dir")") failed ($?), see $work/$log.log" [ $? -eq 0 ] || return 1
  serving "$dir" && installed_file_is "$dir"
}

# With port 47890 held by another program the service never reports
# RUNNING, so the installation fails at StartServices and is rolled back:
# nothing of it is left.
port_taken_install_fails() {
  new_prefix || { why="the prefix does not settle: $(cat "$work/probe.out")"; return 1; }
  port_open && { why="port 47890 is already taken by another program"; return 1; }
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 47890))
s.listen(1)
print("held", flush=True)
time.sleep(120)' >"$work/port-holder.out" 2>&1 &
  local holder=$!
  for _ in $(seq 50); do grep -q held "$work/port-holder.out" && break; sleep 0.1; done
  msiexec port-taken /i "$(windows_path "$(msi_of "$current")")"
  local rc=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  expect "msiexec /i with the port taken succeeded" [ "$rc" -ne 0 ] || return 1
  expect "the installation did not fail at StartServices, see $work/port-taken.log" \
    grep -aqE 'Action ended .*StartServices\. Return value [03]\.' "$work/port-taken.log"
  probe status
  expect "the service is left registered: $(cat "$work/probe.out")" grep -q "failed=OpenServiceW error=1060" "$work/probe.out"
  expect "files are left: $(ls -A "$install_dir" 2>/dev/null | tr '\n' ' ')" [ ! -e "$install_dir" ]
  expect "listed as installed: $(installed_versions | tr '\n' ' ')" [ -z "$(installed_versions)" ]
  expect "the event source's key is left" bash -c "! wine reg query 'HKLM\\$EVENT_SOURCE_KEY' >/dev/null 2>&1"
}

# A folder named on the command line is not where the service goes.
readonly ELSEWHERE='C:\Veltrin-elsewhere'
installed() {
  new_prefix || { why="the prefix does not settle: $(cat "$work/probe.out")"; return 1; }
  port_open && { why="port 47890 is already taken by another program"; return 1; }
  install_package install "$current" "INSTALLDIR=$ELSEWHERE" "InstallFolder=$ELSEWHERE" || return 1
  expect "installed where the command line said" [ ! -e "$WINEPREFIX/drive_c/Veltrin-elsewhere" ]
}

registration() {
  local image_path
  image_path=$(reg_value "$SERVICE_KEY" ImagePath)
  # A path with spaces must be quoted, or C:\Program.exe would run first.
  # The path is written by the installer engine from the file's place (the
  # package has no say in its form): Windows Installer quotes it, Wine's
  # msiexec does not. Either way it must be the installed file.
  local installed='C:\Program Files\Veltrin\veltrin-helper-service.exe'
  if [ "$image_path" = "\"$installed\"" ]; then
    echo "registered ImagePath: $image_path (quoted)"
  else
    expect "ImagePath is not the installed file: $image_path" [ "$image_path" = "$installed" ]
    echo "note: registered ImagePath: $image_path (unquoted: Wine's msiexec writes it so)"
  fi
  expect "ObjectName: $(reg_value "$SERVICE_KEY" ObjectName), not LocalSystem" [ "$(reg_value "$SERVICE_KEY" ObjectName)" = LocalSystem ]
  expect "Start: $(reg_value "$SERVICE_KEY" Start), not automatic (0x2)" [ "$(reg_value "$SERVICE_KEY" Start)" = 0x2 ]
  expect "Type: $(reg_value "$SERVICE_KEY" Type), not own process (0x10)" [ "$(reg_value "$SERVICE_KEY" Type)" = 0x10 ]
  expect "DisplayName: $(reg_value "$SERVICE_KEY" DisplayName)" [ "$(reg_value "$SERVICE_KEY" DisplayName)" = "Veltrin Helper Service" ]
  expect "no Description" [ -n "$(reg_value "$SERVICE_KEY" Description)" ]
  expect "the event source's message file: $(reg_value "HKLM\\$EVENT_SOURCE_KEY" EventMessageFile)" \
    [ "$(reg_value "HKLM\\$EVENT_SOURCE_KEY" EventMessageFile)" = "$installed" ]
  expect "the event source's types: $(reg_value "HKLM\\$EVENT_SOURCE_KEY" TypesSupported), not 0x7" \
    [ "$(reg_value "HKLM\\$EVENT_SOURCE_KEY" TypesSupported)" = 0x7 ]
}

# What Windows Error Reporting reads when the service crashes.
crash_dumps_registered() {
  local key="HKLM\\$DUMPS_KEY"
  wine reg query "$key" /v DumpFolder >"$work/reg.out" 2>&1
  expect "DumpFolder: $(tr -d '\r' <"$work/reg.out" | grep DumpFolder), not REG_EXPAND_SZ %ProgramData%\\Veltrin\\CrashDumps" \
    grep -q 'DumpFolder *REG_EXPAND_SZ *%ProgramData%\\Veltrin\\CrashDumps' <(tr -d '\r' <"$work/reg.out")
  expect "DumpType: $(reg_value "$key" DumpType), not a minidump (0x1)" [ "$(reg_value "$key" DumpType)" = 0x1 ]
  expect "DumpCount: $(reg_value "$key" DumpCount), not 0x5" [ "$(reg_value "$key" DumpCount)" = 0x5 ]
  expect "no dump folder" [ -d "$WINEPREFIX/drive_c/ProgramData/Veltrin/CrashDumps" ]
}

# Add/Remove Programs: removal (no maintenance mode), where it is installed.
listed() {
  local key
  key="$UNINSTALL_KEY\\$(info "$current" "product code")"
  expect "UninstallString: $(reg_value "$key" UninstallString), not the removal" \
    [ "$(reg_value "$key" UninstallString)" = "MsiExec.exe /X$(info "$current" "product code")" ]
  expect "NoModify: $(reg_value "$key" NoModify), not 0x1" [ "$(reg_value "$key" NoModify)" = 0x1 ]
  expect "InstallLocation: $(reg_value "$key" InstallLocation)" \
    [ "$(reg_value "$key" InstallLocation)" = 'C:\Program Files\Veltrin\' ]
}

# The same version built to trust another core: it replaces the installed one.
rebuilt_over() { install_package rebuild "$rebuild"; }

# Repair puts back a missing file and leaves the service running.
repaired() {
  rm -f "$install_dir/veltrin-helper-service.exe"
  install_package repair "$rebuild" REINSTALL=ALL REINSTALLMODE=amus
}

# An upgrade that fails (its service cannot be registered) is rolled back.
failed_upgrade_rolled_back() {
  msiexec failed-upgrade /i "$(windows_path "$(msi_of "$broken")")"
  expect "msiexec /i of the broken next version succeeded" [ $? -ne 0 ] || return 1
  # The vital bit: registration itself fails the installation.
  expect "the installation did not fail at InstallServices, see $work/failed-upgrade.log" \
    grep -aq 'InstallServices. Return value [03]' "$work/failed-upgrade.log"
  expect "the broken version is installed: $(installed_versions | tr '\n' ' ')" \
    bash -c "! grep -qx '$(info "$broken" version)' <<<'$(installed_versions)'"
  if [ "$(installed_versions)" = "$(info "$rebuild" version)" ]; then
    serving "$rebuild" && installed_file_is "$rebuild"
    return
  fi
  # Wine's RemoveExistingProducts uninstalls the older product at once, not
  # as part of the installation's script, so its rollback cannot restore it
  # (Windows Installer does); the schedule is checked in the tables.
  echo "note: after the failed upgrade nothing is installed: Wine does not roll back RemoveExistingProducts"
  expect "files are left of the failed upgrade: $(ls -A "$install_dir" 2>/dev/null | tr '\n' ' ')" [ ! -e "$install_dir" ]
  install_package reinstall "$rebuild"
}

upgraded() {
  msiexec upgrade /i "$(windows_path "$(msi_of "$next")")"
  expect "msiexec /i of the next version failed ($?), see $work/upgrade.log" [ $? -eq 0 ] || return 1
  serving "$next" && installed_file_is "$next"
}

# A packaging-only change of the same version is another product: it
# replaces the installed one as a major upgrade.
row_changed_over() {
  install_package row-changed "$row_changed" || return 1
  local key="$UNINSTALL_KEY\\$(info "$row_changed" "product code")"
  expect "the row-changed package is not the product installed" reg_value "$key" DisplayVersion
  expect "the next version's product is still listed" \
    bash -c "! wine reg query '$UNINSTALL_KEY\\$(info "$next" "product code")' >/dev/null 2>&1"
}

uninstalled() {
  msiexec uninstall /x "$(windows_path "$(msi_of "$row_changed")")"
  expect "msiexec /x failed ($?), see $work/uninstall.log" [ $? -eq 0 ] || return 1
  probe status
  expect "the service is still registered: $(cat "$work/probe.out")" grep -q "failed=OpenServiceW error=1060" "$work/probe.out"
  expect "the service's registry key is left" bash -c "! wine reg query '$SERVICE_KEY' >/dev/null 2>&1"
  expect "files are left: $(ls -A "$install_dir" 2>/dev/null | tr '\n' ' ')" [ ! -e "$install_dir" ]
  expect "still listed as installed: $(installed_versions | tr '\n' ' ')" [ -z "$(installed_versions)" ]
  expect "the LocalDumps key is left" bash -c "! wine reg query 'HKLM\\$DUMPS_KEY' >/dev/null 2>&1"
  # Its parent, %ProgramData%\Veltrin, made on the way, Wine's msiexec leaves.
  expect "the empty dump folder is left" [ ! -e "$WINEPREFIX/drive_c/ProgramData/Veltrin/CrashDumps" ]
  expect "the event source's key is left" bash -c "! wine reg query 'HKLM\\$EVENT_SOURCE_KEY' >/dev/null 2>&1"
  for _ in $(seq 50); do port_open || break; sleep 0.1; done
  expect "port 47890 is still open" bash -c "! ss -Hltn 'sport = :47890' | grep -q ."
}

# The package the signing step signed through the token, with its time
# stamp: Windows Installer takes it as it takes an unsigned one.
signed_installs() {
  local signed="$packages/signed-pkcs11"
  [ -f "$signed/build-info.txt" ] || { why="no package signed through the token (the signing step makes it)"; return 1; }
  new_prefix || { why="the prefix does not settle: $(cat "$work/probe.out")"; return 1; }
  install_package signed-install "$signed" || return 1
  msiexec signed-uninstall /x "$(windows_path "$(msi_of "$signed")")"
  expect "msiexec /x of the signed package failed ($?), see $work/signed-uninstall.log" [ $? -eq 0 ]
  expect "still listed as installed: $(installed_versions | tr '\n' ' ')" [ -z "$(installed_versions)" ]
}

step_msiexec() {
  trap end_step EXIT
  check "msiexec /i with port 47890 taken: fails at StartServices, nothing left" port_taken_install_fails
  check "msiexec /i: Running, answers ping with the package's digest, the package's file, not where INSTALLDIR said" installed
  check "registered: ImagePath the installed file, LocalSystem, automatic, own process, names, event source" registration
  check "Add/Remove Programs: removal only, the install folder" listed
  check "crash dumps: LocalDumps names the dump folder (expandable), a minidump, five kept; the folder made" crash_dumps_registered
  check "a rebuild of the same version over it: one product, Running, the new digest and file" rebuilt_over
  check "repair (REINSTALL=ALL REINSTALLMODE=amus): the missing file back, Running" repaired
  check "a failed upgrade: fails at InstallServices, nothing of it left, the old version serving (Wine: reinstalled, see the note)" failed_upgrade_rolled_back
  check "the next version over it: one product, Running, the new file" upgraded
  check "the next version with one table row changed over it: a major upgrade, one product, Running" row_changed_over
  check "msiexec /x: no service, no files, no product, no event source, no LocalDumps key, port closed" uninstalled
  core_lifetime_checks
  check "the package signed through the token, time-stamped: installs, Running, answers ping; removed" signed_installs
  summary
}

case "${1:-}" in
  build) step_build ;;
  signing) step_signing ;;
  msiexec) step_msiexec ;;
  *) echo "usage: $0 build|signing|msiexec" >&2; exit 2 ;;
esac
