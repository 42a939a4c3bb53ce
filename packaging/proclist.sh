#!/bin/sh
# Example process-list script of the jev agent (proclistscript): prints the name of every
# process, one per line, as the kernel keeps it (/proc/<pid>/comm, at most 15 characters).
# Reads /proc only; needs nothing beyond a POSIX shell.
for dir in /proc/[0-9]*; do
  # A process may end between the listing and the read: it is skipped without a message.
  { IFS= read -r name <"$dir/comm"; } 2>/dev/null || continue
  printf '%s\n' "$name"
done
