#!/usr/bin/env bash
# Every example of the manual pages runs as written, on a demo board made by
# the board maker, with the programs installed into a fresh prefix:
#   man_examples_test.sh BUILD_DIR SOURCE_DIR
#
# The examples are the lines between .nf and .fi in the EXAMPLES section of
# each page. They are taken as a sysop copies them, with three stand-ins:
# /srv/board is the demo board, /tmp/ a scratch directory, /usr/local/bin the
# prefix's bin. A block that the text before it names as a file ("A job
# file for a typical board, /srv/board/NIGHT.INI:") is written to that file;
# in the others, a line NAME=value (a crontab's environment) is exported, a
# crontab line loses its five time fields, a line of a here-document goes to
# its file with the line that opened it, and each command must end with 0.
set -u
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
board="$work/board"
scratch="$work/tmp"
mkdir -p "$scratch"
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAILED: cmake --install"; exit 1; }

# The example lines of a page, unescaped from roff, one a line; a block
# that the text before it names as a file begins with "@file PATH" and
# ends with "@end".
examples_of() {
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$1" |
    sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g' -e 's/\\(aq/'"'"'/g' |
    while IFS= read -r line; do
      case "$line" in
        .nf) inside=1; [ -n "${named:-}" ] && echo "@file $named" ;;
        .fi) inside=""; [ -n "${named:-}" ] && echo "@end"; named="" ;;
        .*) ;;
        *)
          if [ -n "${inside:-}" ]; then
            echo "$line"
          elif [[ "$line" =~ (/[^\ ]+):$ ]]; then
            named="${BASH_REMATCH[1]}"
          else
            named=""
          fi ;;
      esac
    done
}

# Stand-ins for the sysop's paths.
localised() {
  sed -e "s|/tmp/|$scratch/|g" -e "s|/srv/board|$board|g" -e "s|/usr/local/bin|$prefix/bin|g" <<<"$1"
}

run_page() {
  local page="$1" count=0 line command heredoc="" heredoc_command="" heredoc_body="" named=""
  rm -rf "$board"
  "$build/make_board" --demo "$board" >/dev/null || { fail "make_board --demo"; return; }
  (
    export PATH="$prefix/bin:/usr/bin:/bin"
    unset KIVCNF KIV_PACKED
    cd "$work" || exit 1
    failed=0
    while IFS= read -r line; do
      line="$(localised "$line")"
      if [[ "$line" == "@file "* ]]; then
        named="${line#@file }"
        : >"$named"
        continue
      fi
      if [ -n "$named" ]; then
        if [ "$line" = "@end" ]; then named=""; else printf '%s\n' "$line" >>"$named"; fi
        continue
      fi
      if [ -n "$heredoc" ]; then
        if [ "$line" = "$heredoc" ]; then
          bash -c "$heredoc_command"$'\n'"$heredoc_body$heredoc" >/dev/null 2>"$work/errors" ||
            { echo "FAILED: $(basename "$page"): $heredoc_command: $(cat "$work/errors")"; failed=1; }
          heredoc=""
          heredoc_body=""
          count=$((count + 1))
        else
          heredoc_body+="$line"$'\n'
        fi
        continue
      fi
      [ -z "${line// /}" ] && continue
      if [[ "$line" =~ ^[A-Z_]+=[^\ ]*$ ]]; then
        export "${line?}"
        continue
      fi
      command="$line"
      if [[ "$command" =~ ^[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +[0-9*,/-]+\ +(.*)$ ]]; then
        command="${BASH_REMATCH[1]}"
      fi
      if [[ "$command" =~ \<\<\ *\'?([A-Z]+)\'?$ ]]; then
        heredoc="${BASH_REMATCH[1]}"
        heredoc_command="$command"
        continue
      fi
      bash -c "$command" </dev/null >/dev/null 2>"$work/errors"
      code=$?
      if [ "$code" -ne 0 ]; then
        echo "FAILED: $(basename "$page"): exit $code: $command"
        sed 's/^/    /' "$work/errors"
        failed=1
      fi
      count=$((count + 1))
    done < <(examples_of "$page")
    [ "$count" -gt 0 ] || { echo "FAILED: $(basename "$page") has no example"; failed=1; }
    echo "$(basename "$page"): $count examples run"
    exit "$failed"
  ) || failed=1
}

for page in "$source_dir"/man/*.1; do
  run_page "$page"
done
exit "$failed"
