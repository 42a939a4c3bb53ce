#!/usr/bin/env bash
# Checks the bash completion of jevq: commands, check tests and the options of a test.
# Usage: completion_test.sh SOURCE-DIR
set -uo pipefail
src=$1
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "SKIPPED: bash-completion is not installed"
  exit 77
fi
. /usr/share/bash-completion/bash_completion
. "$src/packaging/jevq.bash-completion"
failed=0

# complete LINE: the words offered for the last word of LINE.
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _jevq
  printf '%s\n' "${COMPREPLY[@]}"
}
expect() { # expect LINE WORD: WORD is among the completions of LINE
  complete_line "$1" | grep -qx -- "$2" || { echo "FAILED: '$1' does not offer $2"; failed=1; }
}
expect_not() {
  ! complete_line "$1" | grep -qx -- "$2" || { echo "FAILED: '$1' offers $2"; failed=1; }
}

expect "jevq Get" GetInfo
expect "jevq TEST-File" TEST-FileExists
expect "jevq -p 1055 ch" check
expect "jevq check " log
expect "jevq check log /var/log/dpkg.log --se" --search
expect "jevq check crc /etc/hostname --" --warn-only
expect_not "jevq check crc /etc/hostname --" --search
expect "jevq check disk / --timeout-state " CRITICAL
expect "jevq --js" --json
[ $failed = 0 ] && echo "completion checked"
exit $failed
