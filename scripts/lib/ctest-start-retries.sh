# shellcheck shell=bash
# Sourced: ctest_with_start_retries, a ctest run in which only a test that
# failed to start gets a second try.
#
# Under load, Wine now and then fails to start a program at all: it exits at
# once and prints nothing. A test that failed after running under 0.1 s and
# printing no output is taken for such a start failure and run once more;
# so is the whole run when a test program fails that way while ctest lists
# its tests, which stops ctest before any test runs. Any other failure, or a
# second failure of a retried test, fails the run.
# ctest's JUnit report gives each test's time and output; its list of failed
# tests (Testing/Temporary/LastTestsFailed.log) says which failed, also those
# that never ran, and --rerun-failed runs exactly those again.

# ctest_with_start_retries <build dir> <ctest arguments...>
# Runs ctest with the arguments, which must test <build dir> (through its
# --preset or --test-dir), and then the start failures once more. Sets the
# array START_RETRIED_TESTS to the tests that needed a second try, and prints
# them, or that none did. Returns 0 when every test passed on its first try
# or, after a start failure, on its second.
ctest_with_start_retries() {
  local build_dir=$1
  shift
  local reports junit status=0
  reports=$(cd "$build_dir" && pwd)/Testing/Temporary
  # ctest makes it only once it runs, after the log is opened.
  mkdir -p "$reports"
  junit=$reports/FirstTry.junit.xml
  START_RETRIED_TESTS=()
  ctest_listing_start_failures "$reports/FirstTry.log" "$@" --output-junit "$junit" || status=$?
  if ((status != 0)) && [[ -n $LISTING_START_FAILURE ]]; then
    # A test program that failed to start while ctest listed its tests stops
    # ctest before any test runs: the whole run gets its second try.
    START_RETRIED_TESTS+=("listing the tests of $LISTING_START_FAILURE")
    echo "Failed to start while its tests were listed, so the run is tried again: $LISTING_START_FAILURE"
    status=0
    ctest_listing_start_failures "$reports/SecondTry.log" "$@" --output-junit "$junit" || status=$?
    if [[ -n $LISTING_START_FAILURE ]]; then
      echo "error: $LISTING_START_FAILURE failed to start on its second try too." >&2
      return 1
    fi
  fi
  if ((status == 0)); then
    if ((${#START_RETRIED_TESTS[@]})); then
      printf '%s\n' "Tests that needed a second try:" "${START_RETRIED_TESTS[@]/#/  }"
    else
      echo "No test needed a second try."
    fi
    return 0
  fi

  local failed=()
  if [[ -s $reports/LastTestsFailed.log ]]; then
    mapfile -t failed < <(sed 's/^[0-9]*://' "$reports/LastTestsFailed.log")
  fi
  if ((${#failed[@]} == 0)); then
    echo "error: ctest failed (status $status) without a failed test to try again." >&2
    return 1
  fi

  # One line per test of the report: seconds, 1 when it printed nothing, name.
  local -A seconds_of quiet_of
  local seconds quiet name
  while IFS=$'\t' read -r seconds quiet name; do
    seconds_of[$name]=$seconds
    quiet_of[$name]=$quiet
  done < <(awk '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text); gsub(/&apos;/, "'\''", text)
      gsub(/&amp;/, "\\&", text)
      return text
    }
    function attribute(line, key) {
      if (!match(line, " " key "=\"[^\"]*\"")) return ""
      return substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
    }
    /<testcase / { name = unescape(attribute($0, "name")); seconds = attribute($0, "time") }
    /<system-out>/ { printf "%s\t%d\t%s\n", seconds, ($0 ~ /<system-out><\/system-out>/), name }
  ' "$junit")

  local start_failures=() other_failures=()
  for name in "${failed[@]}"; do
    if [[ ${quiet_of[$name]:-0} == 1 ]] && awk -v s="${seconds_of[$name]}" 'BEGIN { exit !(s < 0.1) }'; then
      start_failures+=("$name")
    else
      other_failures+=("$name (${seconds_of[$name]:-?} s, $([[ ${quiet_of[$name]:-0} == 1 ]] && echo "no output" || echo "with output"))")
    fi
  done
  if ((${#other_failures[@]})); then
    printf '%s\n' "Failed, and not at start, so not tried again:" "${other_failures[@]/#/  }" >&2
    return 1
  fi

  printf '%s\n' "Failed at once with no output, so tried again:" "${start_failures[@]/#/  }"
  if ! ctest "$@" --rerun-failed; then
    echo "error: a test failed on its second try too." >&2
    return 1
  fi
  START_RETRIED_TESTS+=("${start_failures[@]}")
  printf '%s\n' "Tests that needed a second try:" "${START_RETRIED_TESTS[@]/#/  }"
}

# ctest_listing_start_failures <log> <ctest arguments...>: runs ctest, its
# output also kept in <log>, and returns its status. Sets
# LISTING_START_FAILURE to the test program that ctest could not list the
# tests of because it printed nothing and failed (gtest_discover_tests'
# "Error running test executable" with an empty output), else to "".
ctest_listing_start_failures() {
  local log=$1 status=0
  shift
  ctest "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  LISTING_START_FAILURE=$(awk '
    /Error running test executable/ { listing = 1; next }
    listing && /Path:/ { sub(/^ *Path: */, ""); path = $0; next }
    listing && /Output:/ { output = 1; next }
    listing && output && /Call Stack/ { if (!printed) print path; printed = 1; listing = output = 0; next }
    listing && output && /[^ \t]/ { listing = output = 0 }
  ' "$log")
  return "$status"
}
