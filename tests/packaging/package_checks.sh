#!/usr/bin/env bash
# The installer package, checked as a user meets it: built by
# scripts/package, signed with a throwaway certificate, and installed,
# upgraded and removed by Wine's msiexec in a prefix of its own.
#
#   package_checks.sh build     packages this version and the next one
#   package_checks.sh signing   signs both artifacts, verifies them, and
#                               sees a one-byte change fail
#   package_checks.sh msiexec   install, upgrade in place, uninstall
#
# Environment (CTest sets it): VELTRIN_SOURCE_DIR, VELTRIN_PACKAGE_TESTS_DIR,
# WINEPREFIX, VELTRIN_PROBE_EXE, VELTRIN_KEEP_ALIVE_EXE,
# VELTRIN_FILE_VERSION_EXE. The msiexec step starts the service on port
# 47890 and leaves nothing running when it ends.
set -uo pipefail

: "${VELTRIN_SOURCE_DIR:?}" "${VELTRIN_PACKAGE_TESTS_DIR:?}" "${WINEPREFIX:?}"
: "${VELTRIN_PROBE_EXE:?}" "${VELTRIN_KEEP_ALIVE_EXE:?}" "${VELTRIN_FILE_VERSION_EXE:?}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

readonly SERVICE=VeltrinHelperService
readonly SERVICE_KEY='HKLM\System\CurrentControlSet\Services\VeltrinHelperService'
readonly UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
readonly WAIT_MS=20000
packages="$VELTRIN_PACKAGE_TESTS_DIR"
current="$packages/current"  # this version
next="$packages/next"        # the next patch version, for the upgrade
work="$packages/work"        # output of the wine commands and the checks
install_dir="$WINEPREFIX/drive_c/Program Files/Veltrin"
mkdir -p "$work"
# check, expect, summary, windows_path
. "$(dirname "${BASH_SOURCE[0]}")/../support/check_tally.sh"
. "$(dirname "${BASH_SOURCE[0]}")/core_lifetime_checks.sh"

info() { sed -n "s/^$2: //p" "$1/build-info.txt"; }
msi_of() { ls "$1"/veltrin-helper-service-*-x64.msi; }

# --- build ---------------------------------------------------------------------
# Shipped without debug information, which a debugger finds through the
# executable's debug link: the name of the file beside it and its checksum.
stripped_and_linked() {
  local exe="$current/veltrin-helper-service.exe"
  x86_64-w64-mingw32-objdump -h "$exe" >"$work/sections.out" || { why="objdump -h failed"; return 1; }
  expect "debug sections left in the executable: $(grep -o '\.debug_[a-z_]*' "$work/sections.out" | tr '\n' ' ')" \
    bash -c "! grep -q '\.debug_' '$work/sections.out'"
  (cd "$current" && x86_64-w64-mingw32-objdump --dwarf=links veltrin-helper-service.exe >"$work/links.out" 2>&1)
  # objdump reports the linked file only when its checksum matches.
  expect "the debug link does not lead to a matching veltrin-helper-service.debug: $(cat "$work/links.out")" \
    grep -q 'Found separate debug info file: veltrin-helper-service.debug' "$work/links.out"
  expect "no debug information in veltrin-helper-service.debug" \
    grep -q '\.debug_info' <(x86_64-w64-mingw32-objdump -h "$current/veltrin-helper-service.debug")
  expect "SHA256SUMS does not match the artifacts" bash -c "cd '$current' && sha256sum --quiet -c SHA256SUMS"
}

step_build() {
  "$VELTRIN_SOURCE_DIR/scripts/package" --out "$current" || return 1
  local version
  version=$(info "$current" version)
  local next_version="${version%.*}.$((${version##*.} + 1))"
  "$VELTRIN_SOURCE_DIR/scripts/package" --version "$next_version" --out "$next" || return 1
  check "the executable stripped, its debug file linked with a matching checksum" stripped_and_linked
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

cert_pem=""
signed_and_verified() {
  local keys="$packages/signing-key" signed="$packages/signed"
  : >"$work/verify.out"
  rm -rf "$keys" && mkdir -p "$keys" && chmod 700 "$keys"
  head -c 18 /dev/urandom | base64 >"$keys/password"
  expect "making the certificate: $(cat "$keys/openssl.log" 2>/dev/null)" make_certificate "$keys" || return 1
  cert_pem="$keys/cert.pem"
  expect "scripts/package --sign failed" \
    "$VELTRIN_SOURCE_DIR/scripts/package" --sign "$keys/cert.pfx" --password-file "$keys/password" --out "$signed" || return 1
  local exe="$signed/veltrin-helper-service.exe" msi
  msi=$(msi_of "$signed")
  expect "the signed executable does not verify: $(cat "$work/verify.out")" verifies "$exe"
  expect "the signed package does not verify: $(cat "$work/verify.out")" verifies "$msi"
  expect "the signature is not SHA-256: $(grep -i digest "$work/verify.out")" grep -qi 'sha256' "$work/verify.out"
  # The executable inside the package is the signed one.
  (cd "$work" && rm -rf extracted && mkdir extracted && cd extracted && msiextract "$msi" >/dev/null 2>&1)
  local inside
  inside=$(find "$work/extracted" -name veltrin-helper-service.exe | head -n 1)
  expect "the package does not hold the signed executable" cmp -s "$inside" "$exe"
  expect "SHA256SUMS does not match the signed artifacts" bash -c "cd '$signed' && sha256sum --quiet -c SHA256SUMS"
  expect "build-info.txt does not say signed" grep -qx 'signed: yes' "$signed/build-info.txt"
  # An unsigned build verifies as unsigned, not as signed.
  expect "the unsigned executable verifies" bash -c "! osslsigncode verify -CAfile '$cert_pem' -in '$current/veltrin-helper-service.exe' >/dev/null 2>&1"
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
  check "signed with a throwaway certificate: both verify, SHA-256, the package holds the signed executable" signed_and_verified
  check "one changed byte: neither verifies" one_byte_changed_fails
  rm -rf "$packages/signing-key"
  summary
}

# --- msiexec -------------------------------------------------------------------
probe() { wine "$VELTRIN_PROBE_EXE" "$@" >"$work/probe.out" 2>"$work/probe.err"; }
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

installed() {
  new_prefix || { why="the prefix does not settle: $(cat "$work/probe.out")"; return 1; }
  port_open && { why="port 47890 is already taken by another program"; return 1; }
  msiexec install /i "$(windows_path "$(msi_of "$current")")"
  expect "msiexec /i failed ($?), see $work/install.log" [ $? -eq 0 ] || return 1
  serving "$current" && installed_file_is "$current"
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
}

upgraded() {
  msiexec upgrade /i "$(windows_path "$(msi_of "$next")")"
  expect "msiexec /i of the next version failed ($?), see $work/upgrade.log" [ $? -eq 0 ] || return 1
  serving "$next" && installed_file_is "$next"
}

uninstalled() {
  msiexec uninstall /x "$(windows_path "$(msi_of "$next")")"
  expect "msiexec /x failed ($?), see $work/uninstall.log" [ $? -eq 0 ] || return 1
  probe status
  expect "the service is still registered: $(cat "$work/probe.out")" grep -q "failed=OpenServiceW error=1060" "$work/probe.out"
  expect "the service's registry key is left" bash -c "! wine reg query '$SERVICE_KEY' >/dev/null 2>&1"
  expect "files are left: $(ls -A "$install_dir" 2>/dev/null | tr '\n' ' ')" [ ! -e "$install_dir" ]
  expect "still listed as installed: $(installed_versions | tr '\n' ' ')" [ -z "$(installed_versions)" ]
  for _ in $(seq 50); do port_open || break; sleep 0.1; done
  expect "port 47890 is still open" bash -c "! ss -Hltn 'sport = :47890' | grep -q ."
}

step_msiexec() {
  trap end_step EXIT
  check "msiexec /i: Running, answers ping with the package's digest, the package's file" installed
  check "registered: ImagePath the installed file, LocalSystem, automatic, own process, names" registration
  check "the next version over it: one product, Running, the new file" upgraded
  check "msiexec /x: no service, no files, no product, port closed" uninstalled
  core_lifetime_checks
  summary
}

case "${1:-}" in
  build) step_build ;;
  signing) step_signing ;;
  msiexec) step_msiexec ;;
  *) echo "usage: $0 build|signing|msiexec" >&2; exit 2 ;;
esac
