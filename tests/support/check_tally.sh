# The tally of a shell check script, sourced by it.
#   check NAME FUNCTION          runs one check and prints PASS or FAIL
#   expect DESCRIPTION COMMAND   inside a check: records the first unmet
#                                expectation, for the FAIL line
#   summary                      prints the counts; fails if any check did
# A script may define after_failure to show more of a failed check (it runs
# after the FAIL line).
passed=0
failed=0
why=""
expect() {
  if ! "${@:2}"; then
    [ -z "$why" ] && why="$1"
    return 1
  fi
}
check() {
  why=""
  if "$2" && [ -z "$why" ]; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1: ${why:-see above}"
    if declare -F after_failure >/dev/null; then after_failure; fi
  fi
}
summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# A local path as Wine's Z: drive shows it.
windows_path() { local p="Z:$1"; printf '%s' "${p//\//\\}"; }
