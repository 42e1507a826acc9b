#!/usr/bin/env bash
# The Windows service under Wine's service control manager, checked from
# outside: from a console and without standard error, registered and
# started, its controls, Stop in its several situations, the core and its
# child ended by `stop`, by Stop and by the end of the service's process,
# a port taken for good and for a moment, and the API suite against it.
#
#   service_checks.sh prefix    creates the prefix and registers the service
#   service_checks.sh host      the Service host checks
#   service_checks.sh api       the API suite (VELTRIN_API_TESTS) against it
#   service_checks.sh cleanup   ends every process of the prefix
#
# Environment (CTest sets it): WINEPREFIX, VELTRIN_SERVICE_EXE,
# VELTRIN_PROBE_EXE, VELTRIN_KEEP_ALIVE_EXE, VELTRIN_SAMPLE_CORE_EXE and
# VELTRIN_API_TESTS, all local paths. The host and api steps start the
# service on port 47890 and stop it again before they end.
set -uo pipefail

: "${WINEPREFIX:?}" "${VELTRIN_SERVICE_EXE:?}" "${VELTRIN_PROBE_EXE:?}" "${VELTRIN_KEEP_ALIVE_EXE:?}"
: "${VELTRIN_SAMPLE_CORE_EXE:?}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

readonly SERVICE=VeltrinHelperService
readonly BASE=http://127.0.0.1:47890
readonly RUNNING_STATUS="type=0x10 state=4 accepted=1 win32=0 specific=0 checkpoint=0 waithint=0"
# What ControlService answers for Stop, and the process's end.
# Stop is answered at once with STOP_PENDING and its wait hint; the
# process then ends with 0.
# The answer carries the status of the moment: STOP_PENDING at one of its
# check points, or already STOPPED.
readonly STOP_ANSWER="control=0 (state=3 accepted=0 win32=0 specific=0 checkpoint=[1-4] waithint=10000|state=1 accepted=0 win32=0 specific=0 checkpoint=0 waithint=0) exit=0"
# The process is gone this soon after the Stop answer: a deadline of the
# behaviour (it ends at once), not a measure of speed.
readonly STOP_EXIT_MS=1000
readonly WSAEADDRINUSE=10048
# Bounds of the waits, in milliseconds: generous, a slow machine only waits longer.
readonly WAIT_MS=20000

work="$WINEPREFIX.work"  # output files of the wine commands
mkdir -p "$work"
# check, expect, summary, windows_path
. "$(dirname "${BASH_SOURCE[0]}")/../support/check_tally.sh"

# Wine's helper processes inherit a pipe and keep it open: every wine
# command writes to files, read afterwards.
probe() { wine "$VELTRIN_PROBE_EXE" "$@" >"$work/probe.out" 2>"$work/probe.err"; }
probe_says() { grep -q -- "$1" "$work/probe.out"; }

json_string() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }

# Whether anything listens on the port: a connection attempt, refused at
# once on the loopback when nothing does.
# A listener on the port, seen without connecting. A connection attempt to
# a port nobody listens on can connect to itself (when the ephemeral port
# the system picks is 47890 itself, likelier after the thousands of
# connections of the native suite); its TIME_WAIT then keeps every bind of
# the port failing for a minute.
port_open() { ss -Hltn 'sport = :47890' | grep -q .; }
# Waits up to 90 s for such a self-connection of some other program to go.
wait_port_unused() {
  for _ in $(seq 900); do
    [ -z "$(ss -Htan 'sport = :47890 and dport = :47890')" ] && return 0
    sleep 0.1
  done
  why="a connection of port 47890 to itself still holds the port"
  return 1
}

# --- checks and their tally --------------------------------------------------
# The probe's output of a failed check, beside its FAIL line.
after_failure() {
  for f in "$work"/probe.out "$work"/probe.err; do [ -s "$f" ] && sed "s|^|    $(basename "$f"): |" "$f"; done
}

# --- the processes a step starts ---------------------------------------------
keep_alive_pid=""
holder_pid=""
start_keep_alive() {
  # Wine's services.exe stops every service a few seconds after the last
  # ordinary process of the prefix has ended.
  wine "$VELTRIN_KEEP_ALIVE_EXE" >"$work/keep-alive.out" 2>&1 &
  keep_alive_pid=$!
}
end_step() {
  # Whatever a failed check left behind: the service is stopped, so that the
  # port is free for the next step.
  probe status && probe_says "state=4" && probe stop "$WAIT_MS"
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [ -n "$keep_alive_pid" ] && kill "$keep_alive_pid" 2>/dev/null && wait "$keep_alive_pid" 2>/dev/null
  true
}

start_service() {
  # Another program on the port would answer in the service's place.
  port_open && { why="port 47890 is already taken by another program"; return 1; }
  wait_port_unused || return 1
  # A service started while Wine's own auto-start services still start can
  # take the control pipe meant for one of them.
  probe wait-settled "$WAIT_MS" || { why="Wine's services.exe is still starting: $(cat "$work/probe.out")"; return 1; }
  wine sc start "$SERVICE" >"$work/sc.out" 2>&1 || { why="sc start failed ($(cat "$work/sc.out"))"; return 1; }
  probe wait-running "$WAIT_MS" || { why="the service does not report Running"; return 1; }
  # Running is reported once the listener is bound; the port is still
  # looked at before it is asked (see port_open).
  for _ in $(seq 200); do
    port_open && break
    sleep 0.1
  done
  port_open || { why="the service does not listen"; return 1; }
  for _ in $(seq 20); do
    curl -s -o /dev/null -m 2 "$BASE/ping" && return 0
    sleep 0.1
  done
  why="the service does not answer ping"
  return 1
}

# curl_request METHOD ROUTE [JSON]: status in $work/status, body in $work/body
curl_request() {
  local args=(-s -m 10 -o "$work/body" -w '%{http_code}' -X "$1" "$BASE/$2")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" >"$work/status"
}

# --- prefix ------------------------------------------------------------------
step_prefix() {
  if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"; fi
  wine wineboot -i >"$work/wineboot.out" 2>&1
  # Until this server has ended, a second services.exe can appear and
  # sc start then fails with 1060 or 1077.
  wineserver -w
  wine sc create "$SERVICE" binPath= "$(windows_path "$VELTRIN_SERVICE_EXE")" >"$work/sc.out" 2>&1
  local created=$?
  wineserver -w  # the registration is written when the server ends
  probe status
  if [ $created -ne 0 ] || ! probe_says "state=1"; then
    echo "the service could not be registered: $(cat "$work/sc.out" "$work/probe.out")"
    return 1
  fi
  echo "prefix $WINEPREFIX ready, $SERVICE registered"
}

# --- host --------------------------------------------------------------------

# From a console the dispatcher cannot connect: one line, 1063, exit code 1,
# and no listener at any moment of the run, whatever the arguments.
console_run() {
  port_open && { why="port 47890 is already taken before the run"; return 1; }
  # While Wine's services.exe still starts the prefix's auto-start services,
  # a console process's dispatcher can connect to the control pipe meant for
  # one of them (and then returns success).
  probe wait-settled "$WAIT_MS" || { why="Wine's services.exe is still starting: $(cat "$work/probe.out")"; return 1; }
  wine "$VELTRIN_SERVICE_EXE" "$@" >"$work/console.out" 2>"$work/console.err" &
  local pid=$! opened=0 polls=0
  while kill -0 "$pid" 2>/dev/null; do
    port_open && opened=1
    if [ $((polls += 1)) -gt $((WAIT_MS / 20)) ]; then
      kill "$pid"
      why="still running after $WAIT_MS ms from a console"
    fi
    sleep 0.02
  done
  wait "$pid"
  local code=$?
  expect "exit code $code, not 1" [ "$code" -eq 1 ]
  expect "port 47890 was opened" [ "$opened" -eq 0 ]
  expect "not exactly one line on stderr: $(od -c "$work/console.err" | head -5)" \
    [ "$(wc -l <"$work/console.err")" -eq 1 -a "$(tail -c 1 "$work/console.err" | od -An -c | tr -d ' ')" = '\n' ]
  expect "stderr is not 'Error: SystemCall: <text> (os error 1063)': $(cat "$work/console.err")" \
    grep -qE '^Error: SystemCall: [^[:cntrl:]]+ \(os error 1063\)$' "$work/console.err"
  expect "something on stdout: $(cat "$work/console.out")" [ ! -s "$work/console.out" ]
}
console_without_arguments() { console_run; }
console_with_arguments() {
  console_run --console && console_run -install run && console_run "two words" /service "" '-k'
}

# Started with no standard handles at all, the Error line has nowhere to go:
# it is skipped and the exit code alone says it.
without_standard_error() {
  probe wait-settled "$WAIT_MS" || { why="Wine's services.exe is still starting: $(cat "$work/probe.out")"; return 1; }
  probe run-without-stderr "$WAIT_MS" "$(windows_path "$VELTRIN_SERVICE_EXE")"
  expect "without standard error: $(cat "$work/probe.out"), not exit=1" probe_says "^exit=1$"
}

started_status() {
  start_service || return 1
  probe status
  expect "status is not '$RUNNING_STATUS pid=N': $(cat "$work/probe.out")" \
    grep -qE "^$RUNNING_STATUS pid=[1-9][0-9]*$" "$work/probe.out"
}

# Interrogate is answered; the refused controls leave the service as it was.
# Wine answers pause and continue itself (1052) and reports 0 for the
# user-defined codes whatever the handler returned, so what the handler
# returns for those is checked by service-host-tests.
controls() {
  local before
  probe status
  before=$(cat "$work/probe.out")
  probe control 4
  expect "Interrogate: $(cat "$work/probe.out"), not result=0" probe_says "^result=0$"
  for code in 2 3 6 16 32 128 200 255; do probe control "$code"; done
  probe status
  expect "the controls changed the status: $(cat "$work/probe.out"), was $before" [ "$(cat "$work/probe.out")" = "$before" ]
  expect "ping after the controls" curl_request GET ping
  expect "ping after the controls: $(cat "$work/status")" grep -qx 200 "$work/status"
}

# start_core ARG: starts the sample core with ARG, which begins with "pid"
# (and, for a child, "pid;child:MS"); the pids it logs in $core_pid and
# $child_pid. The logs are read from their end: a core earlier in the run
# logged its pids too.
core_pid=""
child_pid=""
start_core() {
  local arg=$1
  core_pid="" child_pid=""
  local marker="core $RANDOM$RANDOM"
  curl_request POST start "{\"path\": $(json_string "$(windows_path "$VELTRIN_SAMPLE_CORE_EXE")"), \"arg\": \"err:$marker\\n;$arg\"}"
  expect "start: $(cat "$work/status") $(cat "$work/body")" [ "$(cat "$work/status")" = 200 -a ! -s "$work/body" ]
  for _ in $(seq 200); do
    curl_request GET logs
    local own
    own=$(sed -n "/^$marker\$/,\$p" "$work/body")
    core_pid=$(sed -n 's/^pid=\([0-9]*\)$/\1/p' <<<"$own" | head -n 1)
    child_pid=$(sed -n 's/^child=\([0-9]*\)$/\1/p' <<<"$own" | head -n 1)
    if [ -n "$core_pid" ] && { [[ $arg != *child:* ]] || [ -n "$child_pid" ]; }; then return 0; fi
    sleep 0.05
  done
  why="the core's pids never showed in logs"
  return 1
}
gone() { ! probe alive "$1"; }

running() { probe status && probe_says "state=4"; }
stopped() { probe status && probe_says "state=1"; }

# Stops the service through the probe: the control's answer is
# STOP_PENDING, the status asked for once the process has ended STOPPED,
# with exit code 0.
stop_by_probe() {
  probe stop "$STOP_EXIT_MS"
  expect "Stop: $(cat "$work/probe.out"), not '$STOP_ANSWER'" grep -qxE -- "$STOP_ANSWER" "$work/probe.out"
  probe status
  expect "status after Stop: $(cat "$work/probe.out")" probe_says "state=1 accepted=0 win32=0 specific=0"
}

# Stop through ControlService: the answer is TRUE with STOP_PENDING,
# the process is gone within STOP_EXIT_MS of it with exit code 0, and a
# service started right after has the port and answers ping.
stop_and_restart() {
  stop_by_probe
  start_service
}

stop_idle() {
  running || start_service || return 1
  stop_and_restart
}

# reply_on FD: reads one HTTP/1.1 reply from FD; its status line in
# $reply_status, its body in $reply_body.
reply_on() {
  local line length=0
  reply_status="" reply_body=""
  IFS= read -r -t 10 line <&"$1" || return 1
  reply_status=${line%$'\r'}
  while IFS= read -r -t 10 line <&"$1"; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    case "${line,,}" in content-length:*) length=${line#*:} length=${length// /} ;; esac
  done
  [ "$length" -eq 0 ] || IFS= read -r -N "$length" -t 10 reply_body <&"$1"
}

# An idle keep-alive connection, its one request answered, does not hold
# the Stop up and does not keep the next service from the port.
stop_with_idle_keep_alive() {
  running || start_service || return 1
  exec 3<>/dev/tcp/127.0.0.1/47890 || { why="no connection"; return 1; }
  printf 'GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n' >&3
  reply_on 3
  expect "ping on the kept connection: '$reply_status'" [ "$reply_status" = "HTTP/1.1 200 OK" ]
  stop_and_restart
  exec 3<&-
}

# Right after the service closed a connection itself, after a reply to a
# request that asked for it: the service's side of that connection still
# lingers in the system when the Stop comes.
stop_after_connection_close() {
  running || start_service || return 1
  curl -s -m 10 -D "$work/headers" -o "$work/body" -H 'Connection: close' "$BASE/ping" >/dev/null
  expect "ping with Connection: close: $(head -n 1 "$work/headers")" grep -q '^HTTP/1.1 200' "$work/headers"
  stop_and_restart
}

# What an administrator sees: sc stop says STOP_PENDING at once, then the
# service is STOPPED and its process is gone.
sc_stop() {
  running || start_service || return 1
  probe status
  local pid
  pid=$(sed -n 's/.* pid=\([0-9]*\)$/\1/p' "$work/probe.out")
  wine sc stop "$SERVICE" >"$work/sc.out" 2>&1
  local code=$?
  expect "sc stop: exit code $code: $(cat "$work/sc.out")" [ "$code" -eq 0 ]
  expect "sc stop does not print STOP_PENDING: $(cat "$work/sc.out")" grep -q STOP_PENDING "$work/sc.out"
  for _ in $(seq 50); do probe alive "$pid" || break; sleep 0.02; done
  expect "the service process $pid still runs a second after sc stop" probe_says "alive=no"
  probe status
  expect "not STOPPED after sc stop: $(cat "$work/probe.out")" probe_says "state=1 accepted=0 win32=0"
}

# Stop while a request is being received: the process ends with exit code 0
# (read through a handle opened before), the request gets no reply, and the
# core has ended with its child by the time the process has ended.
stop_in_flight() {
  running || start_service || return 1
  start_core "pid;child:600000;sleep:600000" || return 1
  exec 3<>/dev/tcp/127.0.0.1/47890 || { why="no connection"; return 1; }
  printf 'POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"pa' >&3
  sleep 0.5  # lets the service take up the request
  probe stop "$STOP_EXIT_MS" "$core_pid" "$child_pid"
  expect "Stop: $(cat "$work/probe.out"), not '$STOP_ANSWER'" grep -qxE -- "$STOP_ANSWER" "$work/probe.out"
  expect "the core $core_pid runs when the service has ended" probe_says "^pid=$core_pid alive=no$"
  expect "the core's child $child_pid runs when the service has ended" probe_says "^pid=$child_pid alive=no$"
  timeout 10 cat <&3 >"$work/in-flight.reply"
  exec 3<&-
  expect "the request in flight got a reply: $(head -c 200 "$work/in-flight.reply")" [ ! -s "$work/in-flight.reply" ]
}

# POST /stop ends the core and the child it started; so does a start that
# replaces the core.
stop_request_ends_child() {
  running || start_service || return 1
  start_core "pid;child:600000;sleep:600000" || return 1
  local core=$core_pid child=$child_pid
  curl_request POST stop
  expect "stop: $(cat "$work/status") $(cat "$work/body")" [ "$(cat "$work/status")" = 200 -a ! -s "$work/body" ]
  expect "the core $core still runs after stop" gone "$core"
  expect "the core's child $child still runs after stop" gone "$child"
  start_core "pid;child:600000;sleep:600000" || return 1
  core=$core_pid child=$child_pid
  start_core "pid;sleep:600000" || return 1
  expect "the replaced core $core still runs" gone "$core"
  expect "the replaced core's child $child still runs" gone "$child"
  curl_request POST stop
  expect "the last core $core_pid still runs after stop" gone "$core_pid"
}

# sc stop with a core and its child running: STOP_PENDING printed, both
# gone once the service has stopped.
sc_stop_ends_core_and_child() {
  running || start_service || return 1
  start_core "pid;child:600000;sleep:600000" || return 1
  wine sc stop "$SERVICE" >"$work/sc.out" 2>&1
  local code=$?
  expect "sc stop: exit code $code: $(cat "$work/sc.out")" [ "$code" -eq 0 ]
  expect "sc stop does not print STOP_PENDING: $(cat "$work/sc.out")" grep -q STOP_PENDING "$work/sc.out"
  for _ in $(seq 250); do stopped && break; sleep 0.02; done
  expect "the core $core_pid runs after sc stop" gone "$core_pid"
  expect "the core's child $child_pid runs after sc stop" gone "$child_pid"
}

# The service's process ended from outside (TerminateProcess, as a crash
# or the task manager would): its job's last handle closes with it, and
# the core and its child end too.
terminated_service_ends_core() {
  running || start_service || return 1
  start_core "pid;child:600000;sleep:600000" || return 1
  probe status
  local pid
  pid=$(sed -n 's/.* pid=\([0-9]*\)$/\1/p' "$work/probe.out")
  probe terminate "$pid"
  expect "TerminateProcess of the service $pid: $(cat "$work/probe.out")" probe_says "^result=0$"
  local core_ended=no child_ended=no
  for _ in $(seq 100); do
    gone "$core_pid" && core_ended=yes
    gone "$child_pid" && child_ended=yes
    [ $core_ended = yes ] && [ $child_ended = yes ] && break
    sleep 0.05
  done
  expect "the core $core_pid outlives the terminated service" [ $core_ended = yes ]
  expect "the core's child $child_pid outlives the terminated service" [ $child_ended = yes ]
  # Whatever survived is ended here, so that the next check starts clean.
  [ $core_ended = yes ] || probe terminate "$core_pid"
  [ $child_ended = yes ] || probe terminate "$child_pid"
  # Windows' service control manager records such an end as a failure
  # (1067); this Wine's goes on reporting Running for the ended process,
  # which the next start replaces. Only said, not checked.
  for _ in $(seq 40); do stopped && break; sleep 0.05; done
  stopped || echo "note: after TerminateProcess the service control manager still reports: $(cat "$work/probe.out")"
}

# hold_port MS: another program listens on the port for MS milliseconds.
hold_port() {
  wait_port_unused || return 1
  wine "$VELTRIN_PROBE_EXE" hold-port 47890 "$1" >"$work/holder.out" 2>"$work/holder.err" &
  holder_pid=$!
  for _ in $(seq 200); do grep -q listening "$work/holder.out" && break; sleep 0.05; done
  expect "the holder cannot listen: $(cat "$work/holder.out")" grep -q listening "$work/holder.out"
}
end_holder() {
  kill "$holder_pid" 2>/dev/null
  wait "$holder_pid" 2>/dev/null
  holder_pid=""
}

# With the port held by another listener for good the service stays
# START_PENDING (2) and never reports RUNNING; after its retries it reports
# STOPPED with the bind's error, and its process ends with exit code 1.
port_taken() {
  running && { probe stop "$WAIT_MS" || { why="the service does not stop"; return 1; }; }
  hold_port "$((WAIT_MS * 3))" || return 1
  probe start-and-wait-exit "$((WAIT_MS * 2))"
  expect "the states reported: $(head -n 1 "$work/probe.out"), not START_PENDING and then STOPPED only" \
    grep -qxE 'states=2(,1)?' "$work/probe.out"
  expect "the service's process: $(cat "$work/probe.out"), not exit=1" probe_says "^exit=1$"
  expect "the status: $(tail -n 1 "$work/probe.out"), not STOPPED with $WSAEADDRINUSE" \
    probe_says "state=1 accepted=0 win32=$WSAEADDRINUSE specific=0 checkpoint=0 waithint=0"
  end_holder
}

# While the bind is still being retried the service is START_PENDING and
# accepts no control: a Stop is refused and changes nothing; the start
# then ends as with the port taken.
stop_while_port_taken() {
  hold_port "$((WAIT_MS * 2))" || return 1
  wine sc start "$SERVICE" >"$work/sc.out" 2>&1 || { why="sc start failed ($(cat "$work/sc.out"))"; return 1; }
  sleep 1  # inside the retries
  probe status
  expect "the status inside the retries: $(cat "$work/probe.out"), not START_PENDING accepting nothing" \
    grep -qE "state=2 accepted=0 win32=0 specific=0 checkpoint=[1-9][0-9]* waithint=15000" "$work/probe.out"
  probe control 1
  expect "Stop inside the retries: $(cat "$work/probe.out"), not refused" bash -c "! grep -qx result=0 '$work/probe.out'"
  for _ in $(seq 300); do stopped && break; sleep 0.1; done
  expect "the status after the retries: $(cat "$work/probe.out"), not STOPPED with $WSAEADDRINUSE" \
    probe_says "state=1 accepted=0 win32=$WSAEADDRINUSE"
  end_holder
}

# A port taken for a moment (as by a service that has just stopped) is
# waited for: the service binds once it is free and answers ping.
port_taken_for_a_moment() {
  hold_port 2000 || return 1
  wine sc start "$SERVICE" >"$work/sc.out" 2>&1 || { why="sc start failed ($(cat "$work/sc.out"))"; return 1; }
  probe wait-running "$WAIT_MS" || { why="the service does not report Running"; return 1; }
  wait "$holder_pid" 2>/dev/null
  holder_pid=""
  for _ in $(seq 200); do port_open && break; sleep 0.05; done
  expect "no listener after the holder's end" port_open || return 1
  curl_request GET ping
  expect "ping after the wait: $(cat "$work/status")" grep -qx 200 "$work/status"
  probe status
  expect "not running: $(cat "$work/probe.out")" probe_says "state=4"
}

# With Wine's event log channel on, the strings given to ReportEventW are
# printed on services.exe's standard error (trace:eventlog, err:eventlog
# for errors) and the call's type and event id with fixme+advapi; the
# service inherits that standard error. So the prefix's server is started
# again with them on, and the standard error of its first programs kept.
# Ids as the message table has them: 0x40000014 a core started,
# 0x40000015 a core ended, 0x80000016 a start refused, 0xc000000b a failed
# bind.
events_reported() {
  running && { probe stop "$WAIT_MS" || { why="the service does not stop"; return 1; }; }
  end_step
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  # services.exe starts with the first program of the new server that
  # needs it; both candidates run with the channels on and their standard
  # error kept.
  WINEDEBUG=+eventlog,fixme+advapi wine "$VELTRIN_KEEP_ALIVE_EXE" >"$work/keep-alive.out" 2>"$work/events-keep-alive.err" &
  keep_alive_pid=$!
  WINEDEBUG=+eventlog,fixme+advapi wine "$VELTRIN_PROBE_EXE" wait-settled "$WAIT_MS" >"$work/probe.out" 2>"$work/events-probe.err"
  start_service || return 1
  start_core "pid;sleep:60000" || return 1
  curl_request POST start "{\"path\": $(json_string 'C:\no\such\core.exe'), \"arg\": \"\"}"
  curl_request POST stop
  probe stop "$WAIT_MS"
  hold_port "$((WAIT_MS * 2))" || return 1
  probe start-and-wait-exit "$((WAIT_MS * 2))"
  end_holder
  cat "$work/events-keep-alive.err" "$work/events-probe.err" >"$work/events.err"
  local id
  for id in 0x40000001 0x40000014 0x40000015 0x80000016 0x40000002 0x40000003 0x8000000a 0xc000000b; do
    expect "no ReportEventW with event id $id in $work/events.err" grep -q "ReportEventW.*,$id," "$work/events.err"
  done
  expect "the core's start without its process id $core_pid" grep -q "eventlog.*$core_pid" "$work/events.err"
  expect "the refused start's path is not reported" grep -q 'eventlog.*no.*such.*core\.exe' "$work/events.err"
  expect "the failed bind is not reported as an error with 10048" grep -q "err:eventlog.*10048" "$work/events.err"
}

step_host() {
  trap end_step EXIT
  start_keep_alive
  check "from a console: one Error line with 1063, exit 1, no listener" console_without_arguments
  check "from a console with arguments: the same" console_with_arguments
  check "without standard error: no Error line, exit 1" without_standard_error
  check "started: Running, only Stop accepted, check point and wait hint 0" started_status
  check "Interrogate answered, other controls change nothing" controls
  check "Stop when idle: STOP_PENDING answered, exit 0 at once, a new start answers" stop_idle
  check "Stop with an idle keep-alive connection: the same" stop_with_idle_keep_alive
  check "Stop right after a connection: close reply: the same" stop_after_connection_close
  check "sc stop prints STOP_PENDING, then STOPPED, the process is gone" sc_stop
  check "stop and a replacing start end the core and its child" stop_request_ends_child
  check "Stop with a request in flight: STOP_PENDING, exit code 0, no reply, core and child gone" stop_in_flight
  check "sc stop with a core and its child: STOP_PENDING, then STOPPED, both gone" sc_stop_ends_core_and_child
  check "the service's process terminated: its core and the core's child end with it" terminated_service_ends_core
  check "port 47890 taken: never Running, STOPPED with the bind's error, exit code 1" port_taken
  check "Stop while the bind is retried: refused, START_PENDING, then STOPPED with the bind's error" stop_while_port_taken
  check "port 47890 taken for a moment: the bind is retried, ping answered" port_taken_for_a_moment
  check "events under Wine's event log channel: listening, a core started and ended, a refused start, stop, a failed bind" events_reported
  summary
}

# --- api ---------------------------------------------------------------------
step_api() {
  if [ -z "${VELTRIN_API_TESTS:-}" ] || [ ! -x "$VELTRIN_API_TESTS" ]; then
    echo "skipped: VELTRIN_API_TESTS does not name the Linux build's api-tests ('${VELTRIN_API_TESTS:-}')"
    return 77
  fi
  trap end_step EXIT
  start_keep_alive
  if ! start_service; then
    echo "the service under Wine does not start: $why"
    return 1
  fi
  VELTRIN_EXTERNAL_SERVICE=1 VELTRIN_WINDOWS_SAMPLE_CORE="$VELTRIN_SAMPLE_CORE_EXE" "$VELTRIN_API_TESTS"
}

# --- cleanup -----------------------------------------------------------------
step_cleanup() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  true
}

case "${1:-}" in
  prefix) step_prefix ;;
  host) step_host ;;
  api) step_api ;;
  cleanup) step_cleanup ;;
  *) echo "usage: $0 prefix|host|api|cleanup" >&2; exit 2 ;;
esac
