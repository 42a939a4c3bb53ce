#!/bin/sh
# Example CPU-usage script of the jev agent (cpuusagescript): prints the share of CPU time the
# whole host spent busy (neither idle nor waiting for I/O) over one second, in percent with one
# decimal, e.g. 12.5. Reads the first line of /proc/stat twice; needs a POSIX shell and sleep.
sample() {
  read -r _ user nice system idle iowait irq softirq steal _ </proc/stat || return 1
  idle_all=$((${idle:-0} + ${iowait:-0}))
  total=$((${user:-0} + ${nice:-0} + ${system:-0} + idle_all + ${irq:-0} + ${softirq:-0} +
    ${steal:-0}))
}
sample || exit 1
idle1=$idle_all
total1=$total
sleep 1
sample || exit 1
dtotal=$((total - total1))
dbusy=$((dtotal - (idle_all - idle1)))
if [ "$dtotal" -le 0 ]; then
  echo "0.0"
  exit 0
fi
tenths=$(((dbusy * 1000 + dtotal / 2) / dtotal))
echo "$((tenths / 10)).$((tenths % 10))"
