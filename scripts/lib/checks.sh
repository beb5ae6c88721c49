# Sourced by the shell tests and the scripts that check their own work.
#
# A test reports each failed check with fail and goes on, so that one run
# shows every failure, and ends with end_checks. A script that cannot go on
# after a failure stops with fail_now.
failures=0

# fail MESSAGE...: a check failed; it is counted and the test goes on.
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# end_checks [PASSED]: ends the test, with status 0 and PASSED (by default
# "all checks passed") when no check failed, else with status 1.
end_checks() {
  if [ "$failures" -eq 0 ]; then
    echo "${1:-all checks passed}"
    exit 0
  fi
  echo "$failures check(s) failed"
  exit 1
}

# fail_now MESSAGE...: a failure after which nothing can be checked; the
# script ends with status 1.
fail_now() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
