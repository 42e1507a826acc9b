# The core's lifetime under the installer, sourced by package_checks.sh for
# its msiexec step (whose helpers it uses: probe, msiexec, serving,
# installed_versions, new_prefix, msi_of, info): a core started through the
# installed service, with a child of its own, is gone once an upgrade has
# replaced the service and once the product is removed.
#
#   core_lifetime_checks   runs the checks in a prefix of their own

# The sample core of the release build the packages come from (the program
# their services trust), copied into the tests' staging folder: the service
# refuses a core below a folder others may write, as a clone below /tmp is.
release_core_exe="$VELTRIN_SOURCE_DIR/build/windows-release/sample-core.exe"
lifetime_core_exe() { printf '%s' "$VELTRIN_RELEASE_CORE_DIR/sample-core.exe"; }
stage_lifetime_core() {
  cmake -DCORE="$release_core_exe" -DDIR="$VELTRIN_RELEASE_CORE_DIR" -DNAME=sample-core.exe -DDATA=OFF \
        -P "$VELTRIN_SOURCE_DIR/tests/stage_sample_core.cmake" >"$work/stage-core.log" 2>&1
}

# Processes of this prefix whose command line names PROGRAM, by Linux pid.
prefix_processes() {
  local pid
  for pid in $(pgrep -f -- "$1"); do
    # A process that has ended meanwhile has no environment left to read.
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
prefix_count() { prefix_processes "$1" | wc -l; }

# Starts the core with a child through the running service; their Windows
# pids in $lifetime_core and $lifetime_child.
lifetime_core=""
lifetime_child=""
start_core_with_child() {
  local path body
  path=$(windows_path "$(lifetime_core_exe)")
  path=${path//\\/\\\\}
  curl -s -m 10 -o "$work/start.body" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "{\"path\": \"$path\", \"arg\": \"pid;child:600000;sleep:600000\"}" \
    http://127.0.0.1:47890/start >"$work/start.status"
  expect "start: $(cat "$work/start.status") $(cat "$work/start.body")" \
    [ "$(cat "$work/start.status")" = 200 -a ! -s "$work/start.body" ] || return 1
  lifetime_core="" lifetime_child=""
  for _ in $(seq 200); do
    body=$(curl -s -m 2 http://127.0.0.1:47890/logs)
    lifetime_core=$(sed -n 's/^pid=\([0-9]*\)$/\1/p' <<<"$body" | tail -n 1)
    lifetime_child=$(sed -n 's/^child=\([0-9]*\)$/\1/p' <<<"$body" | tail -n 1)
    [ -n "$lifetime_core" ] && [ -n "$lifetime_child" ] && break
    sleep 0.05
  done
  expect "the core's pids never showed in the logs: $body" [ -n "$lifetime_core" -a -n "$lifetime_child" ] || return 1
  probe alive "$lifetime_child"
  expect "the core's child $lifetime_child does not run" grep -qx 'alive=yes' "$work/probe.out"
}

# Whether Windows process PID has ended, within a few seconds.
ends_soon() {
  for _ in $(seq 100); do
    probe alive "$1" || return 0
    sleep 0.05
  done
  return 1
}

lifetime_installed_with_core() {
  new_prefix || { why="the prefix does not settle: $(cat "$work/probe.out")"; return 1; }
  port_open && { why="port 47890 is already taken by another program"; return 1; }
  stage_lifetime_core || { why="staging $release_core_exe failed: $(cat "$work/stage-core.log")"; return 1; }
  local digest
  digest=$(sha256sum "$(lifetime_core_exe)" | cut -d' ' -f1)
  expect "$(lifetime_core_exe) is not the core the package trusts" \
    [ "$digest" = "$(info "$current" "trusted digest (EXPECTED_SHA256)")" ] || return 1
  msiexec lifetime-install /i "$(windows_path "$(msi_of "$current")")"
  expect "msiexec /i failed ($?), see $work/lifetime-install.log" [ $? -eq 0 ] || return 1
  serving "$current" && start_core_with_child
}

# The upgrade stops the old service (its core and the core's child end with
# it) and starts the new one: one service process, one product, no core.
lifetime_upgraded() {
  [ -n "$lifetime_core" ] || { why="no core from the previous check"; return 1; }
  local core=$lifetime_core child=$lifetime_child
  msiexec lifetime-upgrade /i "$(windows_path "$(msi_of "$next")")"
  expect "msiexec /i of the next version failed ($?), see $work/lifetime-upgrade.log" [ $? -eq 0 ] || return 1
  serving "$next" || return 1
  expect "the old core $core still runs after the upgrade" ends_soon "$core"
  expect "the old core's child $child still runs after the upgrade" ends_soon "$child"
  expect "sample cores left in the prefix: $(prefix_count sample-core.exe)" [ "$(prefix_count sample-core.exe)" -eq 0 ]
  expect "service processes: $(prefix_count veltrin-helper-service.exe), not one" \
    [ "$(prefix_count veltrin-helper-service.exe)" -eq 1 ]
  expect "the installed versions: $(installed_versions | tr '\n' ' '), not only $(info "$next" version)" \
    [ "$(installed_versions)" = "$(info "$next" version)" ]
}

# The removal stops the service: its core and the core's child end with it.
lifetime_uninstalled() {
  start_core_with_child || return 1
  local core=$lifetime_core child=$lifetime_child
  msiexec lifetime-uninstall /x "$(windows_path "$(msi_of "$next")")"
  expect "msiexec /x failed ($?), see $work/lifetime-uninstall.log" [ $? -eq 0 ] || return 1
  expect "the core $core still runs after the removal" ends_soon "$core"
  expect "the core's child $child still runs after the removal" ends_soon "$child"
  expect "sample cores left in the prefix: $(prefix_count sample-core.exe)" [ "$(prefix_count sample-core.exe)" -eq 0 ]
  expect "service processes left: $(prefix_count veltrin-helper-service.exe)" \
    [ "$(prefix_count veltrin-helper-service.exe)" -eq 0 ]
  expect "still listed as installed: $(installed_versions | tr '\n' ' ')" [ -z "$(installed_versions)" ]
}

core_lifetime_checks() {
  check "installed, a core with a child started through the service" lifetime_installed_with_core
  check "the next version over it: the old core and its child gone, one service, one product" lifetime_upgraded
  check "msiexec /x with a core and its child running: both gone, no service left" lifetime_uninstalled
}
