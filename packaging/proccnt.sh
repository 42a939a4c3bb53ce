#!/bin/sh
# Example process-count script of the jev agent (proccntscript): prints how many processes
# have the name given as the one argument, as one integer. The name is compared with the name
# the kernel keeps (/proc/<pid>/comm, at most 15 characters); a longer name matches a process
# whose kept name is its first 15 characters. This script itself is not counted.
# Reads /proc only; needs nothing beyond a POSIX shell.
if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: proccnt.sh NAME" >&2
  exit 2
fi
want=$1
short=$(printf '%s' "$want" | cut -c1-15)
count=0
for dir in /proc/[0-9]*; do
  [ "$dir" = "/proc/$$" ] && continue
  { IFS= read -r name <"$dir/comm"; } 2>/dev/null || continue
  if [ "$name" = "$want" ] || { [ "${#name}" -eq 15 ] && [ "$name" = "$short" ]; }; then
    count=$((count + 1))
  fi
done
echo "$count"
