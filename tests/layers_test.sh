#!/bin/sh
# Every dependency runs down: tools/check-layers passes on the sources, and
# fails on a tree where one file includes a header of a layer above it or
# of another program.
#   tests/layers_test.sh SOURCE_DIR
src=$1
check=$src/tools/check-layers
"$check" "$src" || { echo "upward includes in the sources" >&2; exit 1; }

tree=$(mktemp -d) || exit 1
trap 'rm -rf "$tree"' EXIT
for folder in platform engine indexes records isam run packers zuvedez divadava make_board; do
  mkdir "$tree/$folder"
done
printf '#include "platform/file_system.h"\n' >"$tree/engine/files.cpp"
printf '#include "zuvedez/pack_run.h"\n' >"$tree/packers/pack_users_test.cpp"
"$check" "$tree" 2>/dev/null || { echo "a clean tree fails" >&2; exit 1; }

for bad in 'engine/files.cpp:indexes/node_cache.h' 'run/screen.cpp:packers/packers.h' \
           'divadava/rebuild.cpp:zuvedez/pack_run.h' 'records/fixed_records.h:tests/support/temp_dir.h'; do
  file=${bad%%:*}
  printf '#include "%s"\n' "${bad#*:}" >"$tree/$file"
  if "$check" "$tree" 2>/dev/null; then
    echo "not caught: $file including ${bad#*:}" >&2
    exit 1
  fi
  rm "$tree/$file"
done
printf '#include "platform/file_system.h"\n' >"$tree/engine/files.cpp"
echo "layers hold"
