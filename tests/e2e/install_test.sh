#!/usr/bin/env bash
# The install into a fresh prefix: the programs run from there, and each
# manual page reads with `man -l` without a warning and names every mode,
# option, exit code and environment variable it must describe.
#   install_test.sh BUILD_DIR
# Exit 77 (skipped) when man is not installed.
set -u
build="$1"
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed; skipped"
  exit 77
fi
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
for program in zuvedez divadava; do
  [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is missing"
done
# The installed rebuild tool runs: an option it does not know is its exit 2.
"$prefix/bin/divadava" --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || fail "the installed divadava does not run"

# page, then what the page must show: phrases, and exit:N for an entry of
# exit code N.
check_page() {
  local page="$prefix/share/man/man1/$1"
  shift
  [ -f "$page" ] || { fail "$page is missing"; return; }
  local text warnings
  warnings="$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$page: $warnings"
  # Wide lines, so that no phrase is broken or hyphenated.
  text="$(MANWIDTH=1000 man -l "$page" 2>/dev/null | col -b)"
  [ -n "$text" ] || { fail "$page renders empty"; return; }
  for word in "$@"; do
    case "$word" in
      exit:*) grep -qE "^ +${word#exit:} +[a-z]" <<<"$text" || fail "$(basename "$page") has no exit code ${word#exit:}" ;;
      *) grep -qF -- "$word" <<<"$text" || fail "$(basename "$page") does not mention $word" ;;
    esac
  done
}

check_page zuvedez.1 "FILE U [Y|N] [DAYS] [LEVEL] [D]" "FILE F" "FILE R" "M AREA [DAYS] [Y|N] [D]" \
  --help -h --version --quiet -q --dry-run -n "--report FILE" --all-areas "--keep-last N" "--keep-at-least N" \
  "Dry run: nothing was changed" ZUVEDEZ.ERR "An Error Occured Packing" VOZOVA.CNF X.TMP X.BAK X.IDX \
  KIVCNF KIV_DRIVE_X KIV_PACKED NO_COLOR CLICOLOR_FORCE PATH EXAMPLES crontab \
  "EXIT STATUS" exit:0 exit:1 exit:4 exit:5 exit:6 exit:7 exit:10 exit:11 exit:12 exit:13 exit:15 exit:16 "128+n"
check_page divadava.1 'N 2 "X 0"' 'N 2 "M AREA"' "FILE..." "--check [FILE...]" --help --version \
  KIVCNF KIV_PACKED KIV_DRIVE_X NO_COLOR "EXIT STATUS" exit:0 exit:1 exit:2 exit:3 exit:4 "128+n" cron

exit "$failed"
