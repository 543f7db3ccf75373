#!/usr/bin/env bash
# Every example of the manual pages runs as written, on a demo board made by
# the board maker, with the programs installed into a fresh prefix:
#   man_examples_test.sh BUILD_DIR SOURCE_DIR
#
# An example is a block between .nf and .fi in the EXAMPLES section of a
# page, taken as a sysop copies it, with stand-ins for the sysop's paths:
# /srv/board is the demo board, /tmp/ and /var/log/board/ a scratch
# directory, /usr/local/bin the prefix's bin. A block that the text before it
# names as a file ("A job file for a typical board, /srv/board/NIGHT.INI:")
# is written to that file. Any other block runs as one shell script that
# stops at the first command that fails, from a directory outside the board:
# a line NAME=value (a crontab's environment) is exported, and a crontab line
# loses its five time fields. Every block must end with 0; the blocks of a
# page run in order on one board.
set -u
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
board="$work/board"
scratch="$work/tmp"
mkdir -p "$scratch" "$work/home"
failed=0

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAILED: cmake --install"; exit 1; }

# The blocks of a page's examples, unescaped from roff and with the
# stand-ins, each after a line "@block" or "@file PATH".
blocks_of() {
  local inside="" named="" line
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$1" |
    sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g' -e 's/\\(aq/'"'"'/g' \
      -e "s|/tmp/|$scratch/|g" -e "s|/var/log/board/|$scratch/|g" -e "s|/srv/board|$board|g" \
      -e "s|/usr/local/bin|$prefix/bin|g" |
    while IFS= read -r line; do
      case "$line" in
        .nf) inside=1; if [ -n "$named" ]; then echo "@file $named"; else echo "@block"; fi ;;
        .fi) inside=""; named="" ;;
        .*) ;;
        *)
          if [ -n "$inside" ]; then
            echo "$line"
          elif [[ "$line" =~ (/[^\ ]+):$ ]]; then
            named="${BASH_REMATCH[1]}"
          else
            named=""
          fi ;;
      esac
    done
}

# A block as a script: crontab environment exported, time fields dropped.
script_of() {
  local line
  echo "set -e"
  while IFS= read -r line; do
    if [[ "$line" =~ ^([A-Z_]+)=([^\ ]*)$ ]]; then
      echo "export $line"
    elif [[ "$line" =~ ^[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +(.*)$ ]]; then
      echo "${BASH_REMATCH[1]}"
    else
      echo "$line"
    fi
  done <<<"$1"
}

run_block() {
  local page="$1" kind="$2" body="$3"
  if [[ "$kind" == "@file "* ]]; then
    printf '%s\n' "$body" >"${kind#@file }"
    return 0
  fi
  local script
  script="$(script_of "$body")"
  if ! (cd "$work/home" && env -u KIVCNF -u KIV_PACKED PATH="$prefix/bin:/usr/bin:/bin" \
        bash -c "$script" </dev/null >"$work/out" 2>"$work/errors"); then
    echo "FAILED: $(basename "$page"): the example"
    sed 's/^/    /' <<<"$body"
    echo "  ended with:"
    sed 's/^/    /' "$work/errors"
    return 1
  fi
}

run_page() {
  local page="$1" count=0 kind="" body="" line page_failed=0
  rm -rf "$board"
  "$build/make_board" --demo "$board" >/dev/null || { echo "FAILED: make_board --demo"; return 1; }
  while IFS= read -r line; do
    if [[ "$line" == "@block" || "$line" == "@file "* ]]; then
      if [ -n "$kind" ]; then
        run_block "$page" "$kind" "$body" || page_failed=1
        count=$((count + 1))
      fi
      kind="$line"
      body=""
    else
      body+="${body:+$'\n'}$line"
    fi
  done < <(blocks_of "$page")
  if [ -n "$kind" ]; then
    run_block "$page" "$kind" "$body" || page_failed=1
    count=$((count + 1))
  fi
  [ "$count" -gt 0 ] || { echo "FAILED: $(basename "$page") has no example"; page_failed=1; }
  echo "$(basename "$page"): $count examples run"
  return "$page_failed"
}

for page in "$source_dir"/man/*.1; do
  run_page "$page" || failed=1
done
exit "$failed"
