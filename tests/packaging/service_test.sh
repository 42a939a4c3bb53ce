#!/usr/bin/env bash
# The Debian package under a live systemd: boots a minimal Debian 12 in a container
# (debootstrap, systemd-nspawn), installs the package there with dpkg and checks, each time by
# waiting on systemd's own state (systemctl show -p ActiveState,MainPID,NRestarts), that the
# service follows the agent through the installation, systemctl reload, ReloadApp, an upgrade,
# the roll-back of an upgrade to an agent that never answers, a kill -9 and a stop; that one
# command of each family answers under the unit's hardening; that the journal and the agent's
# bad log hold nothing unexpected; and that a purge leaves nothing behind.
# Usage: service_test.sh SOURCE-DIR WORK-DIR. The root file system is made in WORK-DIR/rootfs
# (from JEV_DEBIAN_MIRROR, default http://deb.debian.org/debian) and removed at the end, unless
# JEV_KEEP_ROOTFS=1 keeps it for the next run, which then reuses it. Nothing outside WORK-DIR
# is changed but what systemd-nspawn keeps under /run/systemd/nspawn, which is removed again.
# Exit status 77 (skipped) when not run as root, or where debootstrap or systemd-nspawn is
# missing or cannot run.
set -euo pipefail

src=$1
work=$2
mirror=${JEV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$work/rootfs
# A machine name of its own: other tests may boot containers on this machine at the same time.
machine=jev-service-test-$$
nspawn_pid=
init_pid=
nspawn_dir_existed=0
[ -d /run/systemd/nspawn ] && nspawn_dir_existed=1

. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "the live systemd test boots a container and needs root"
for tool in debootstrap systemd-nspawn nsenter dpkg-deb cpack cc; do
  command -v "$tool" >/dev/null || skip "needs $tool (packages debootstrap, systemd-container)"
done

# Ends the container by its init's pid (poweroff, then SIGKILL when it takes too long).
end_container() {
  [ -n "$nspawn_pid" ] || return 0
  if [ -n "$init_pid" ] && kill -0 "$init_pid" 2>/dev/null; then
    kill -s RTMIN+4 "$init_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    # Ending the init of the container's pid namespace ends every process in it.
    if kill -0 "$nspawn_pid" 2>/dev/null; then kill -KILL "$init_pid" 2>/dev/null || true; fi
  fi
  for _ in $(seq 1 100); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$nspawn_pid" 2>/dev/null; then kill -KILL "$nspawn_pid" 2>/dev/null || true; fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
  init_pid=
}
cleanup() {
  end_container
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
  if [ $nspawn_dir_existed = 0 ]; then
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn \
      2>/dev/null || true
  fi
  if [ "${JEV_KEEP_ROOTFS:-0}" != 1 ]; then rm -rf --one-file-system "$root" "$root.new"; fi
}
trap cleanup EXIT
# An interrupted or stopped test still cleans up (ctest ends a test that runs too long).
trap "exit 130" INT
trap "exit 143" TERM

mkdir -p "$work"
rm -rf "$work/build" "$work"/*.log "$work"/*.txt "$root.new"
# A root file system that an earlier run kept is reused; a half-made one is made again.
[ -f "$root/.jev-rootfs-complete" ] || rm -rf --one-file-system "$root"

# --- the package and the root file system, made side by side
echo "== building the package and making the root file system in $work"
build_package "$src" "$work/build" "$work/build.log" &
build_pid=$!
debootstrap_pid=
if [ ! -d "$root" ]; then
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root.new" \
    "$mirror" >"$work/debootstrap.log" 2>&1 &
  debootstrap_pid=$!
fi
build_status=0
wait "$build_pid" || build_status=$?
if [ -n "$debootstrap_pid" ]; then
  if ! wait "$debootstrap_pid"; then
    tail -20 "$work/debootstrap.log"
    skip "debootstrap cannot make a Debian 12 root file system from $mirror (log above)"
  fi
  touch "$root.new/.jev-rootfs-complete"
  mv "$root.new" "$root"
fi
[ $build_status = 0 ] || fail "the package build"
deb=$(ls "$work"/build/jev_*.deb)
echo "built $deb"

# The libraries the package depends on, where the minimal system lacks them (fetched with the
# container's own apt, over the host's network, before the boot).
missing=()
depends=$(dpkg-deb -f "$deb" Depends)
IFS=, read -ra wanted <<<"$depends"
for dep in "${wanted[@]}"; do
  name=$(sed -e 's/|.*//' -e 's/(.*//' -e 's/[[:space:]]//g' <<<"$dep")
  [ -n "$name" ] || continue
  if ! chroot "$root" dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$name")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]} into the root file system"
  systemd-nspawn -q -D "$root" --register=no --keep-unit -M "$machine" \
    sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' sh \
    "${missing[@]}" >"$work/depends.log" 2>&1 || { tail -20 "$work/depends.log"; fail "apt-get"; }
fi
cp "$deb" "$root/root/jev.deb"

# --- the boot
# child_named PID NAME: the child of PID whose command name is NAME.
child_named() {
  local stat rest
  for dir in /proc/[0-9]*; do
    stat=$(cat "$dir/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    read -r _ parent _ <<<"$rest"
    if [ "$parent" = "$1" ] && [ "$(cat "$dir/comm" 2>/dev/null)" = "$2" ]; then
      echo "${dir#/proc/}"
      return
    fi
  done
}
echo "== booting the container $machine"
systemd-nspawn -D "$root" -b --register=no --keep-unit --private-network -M "$machine" \
  --console=passive >"$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 1 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  init_pid=$(child_named "$nspawn_pid" systemd)
  [ -n "$init_pid" ] && break
  sleep 0.1
done
if [ -z "$init_pid" ]; then
  cat "$work/boot.log"
  kill -0 "$nspawn_pid" 2>/dev/null || skip "systemd-nspawn cannot boot a container here (log above)"
  fail "no init process in the container after 30 seconds"
fi

# in_ct COMMAND...: runs COMMAND inside the container, with a plain environment.
in_ct() {
  nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(timeout 120 nsenter -t "$init_pid" -a systemctl is-system-running --wait 2>&1) || true
case $state in
  running | degraded) echo "the container is $state" ;;
  *)
    tail -30 "$work/boot.log"
    fail "the container did not boot to multi-user.target: '$state'"
    ;;
esac

unit_state() { in_ct systemctl show -p ActiveState,MainPID,NRestarts jev.service; }
# state_is KEY=VALUE...: systemd's state of the service holds each of them.
state_is() {
  local now
  now=$(unit_state) || return 1
  for want in "$@"; do grep -qx "$want" <<<"$now" || return 1; done
}
main_pid() { unit_state | sed -n 's/^MainPID=//p'; }
# new_main OLD-PID: the service is active with a main process other than OLD-PID.
new_main() {
  local pid
  state_is ActiveState=active || return 1
  pid=$(main_pid)
  [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ]
}
expect_state() { # expect_state SECONDS WHAT KEY=VALUE...
  local seconds=$1 what=$2
  shift 2
  wait_for "$seconds" state_is "$@" || fail "$what: systemd shows $(unit_state | tr '\n' ' ')"
}
# The agent's executable behind process pid of the container.
exe_of() { in_ct readlink "/proc/$1/exe" 2>/dev/null || true; }

# --- installation
echo "== dpkg -i"
if in_ct dpkg-query -W jev >/dev/null 2>&1; then in_ct dpkg --purge jev >/dev/null; fi
in_ct dpkg -i /root/jev.deb | tee "$work/install.log"
grep -q "random password was written to /etc/jev/jev.cfg" "$work/install.log" ||
  fail "no word of the password"
if grep -q "was not started\|did not start" "$work/install.log"; then
  fail "the installation says it did not start the agent under systemd"
fi
expect_state 30 "the service after the installation" ActiveState=active NRestarts=0
pid=$(main_pid)
[ "$pid" != 0 ] && [ "$(exe_of "$pid")" = /usr/sbin/jev ] || fail "main pid $pid is no agent"
[ "$(in_ct stat -c '%a %U' /etc/jev/jev.cfg)" = "600 root" ] || fail "the configuration's mode"
password=$(in_ct sed -n 's/^password=//p' /etc/jev/jev.cfg)
[[ $password =~ ^[0-9a-f]{32}$ ]] || fail "the password is no random text: '$password'"
in_ct sh -c 'umask 077; sed -n "s/^password=//p" /etc/jev/jev.cfg >/root/jev.pw'

jevq() { in_ct /usr/bin/jevq --password-file /root/jev.pw "$@"; }
# answers CODE COMMAND...: the installed jevq gets CODE as the reply's first line.
answers() {
  local reply
  reply=$(jevq "$@" 2>&1) || true
  [ "$(head -1 <<<"$reply")" = 200 ] || { printf '%s\n' "$reply" >&2; return 1; }
}

echo "== jevq GetInfo"
jevq GetInfo | tee "$work/getinfo.txt"
[ "$(head -1 "$work/getinfo.txt")" = 200 ] || fail "GetInfo did not answer 200"

echo "== systemctl reload"
in_ct sed -i 's/^comment=.*/comment=reloaded by systemd/' /etc/jev/jev.cfg
in_ct systemctl reload jev.service
shows_comment() { jevq GetInfo 2>/dev/null | grep -q "reloaded by systemd"; }
wait_for 10 shows_comment || fail "the reload did not take the new comment"
expect_state 5 "the service after the reload" ActiveState=active "MainPID=$pid" NRestarts=0

echo "== ReloadApp"
jevq ReloadApp >/dev/null
wait_for 20 new_main "$pid" || fail "systemd did not follow ReloadApp: $(unit_state | tr '\n' ' ')"
old=$pid
pid=$(main_pid)
[ "$(exe_of "$pid")" = /usr/sbin/jev ] || fail "the main pid $pid after ReloadApp is no agent"
wait_for 10 answers GetInfo || fail "the agent does not answer after ReloadApp"
expect_state 5 "the service after ReloadApp" ActiveState=active "MainPID=$pid" NRestarts=0
echo "main pid $old -> $pid"

echo "== jevq upgrade"
in_ct cp /usr/sbin/jev /root/new-jev
jevq upgrade --wait 30000 /root/new-jev || fail "jevq upgrade ended with $?"
wait_for 20 new_main "$pid" || fail "systemd did not follow the upgrade: $(unit_state | tr '\n' ' ')"
old=$pid
pid=$(main_pid)
wait_for 10 answers GetInfo || fail "the agent does not answer after the upgrade"
expect_state 5 "the service after the upgrade" ActiveState=active "MainPID=$pid" NRestarts=0
[ "$(exe_of "$pid")" = /usr/sbin/jev ] || fail "the main pid $pid after the upgrade is no agent"
# The copy kept for a roll-back goes once the new agent answers, also when the process that
# watches for that answer has outlived the old main process.
old_copy_gone() { ! in_ct test -e /usr/sbin/jev.old; }
wait_for 20 old_copy_gone || fail "the upgrade left /usr/sbin/jev.old"
echo "main pid $old -> $pid"

echo "== jevq upgrade to an agent that never answers: rolled back"
# An executable that passes the agent's check of a new file (it prints the version words) but
# then only waits: the upgrade's watcher ends it and starts the old agent again.
words=$(in_ct /usr/sbin/jev --version | head -1)
printf '%s\n' '#include <stdio.h>' '#include <string.h>' '#include <unistd.h>' \
  'int main(int argc, char** argv) {' \
  "  if (argc == 2 && strcmp(argv[1], \"--version\") == 0) return puts(\"$words\") < 0;" \
  '  for (;;) pause();' '}' >"$work/silent-agent.c"
cc -o "$root/root/silent-agent" "$work/silent-agent.c" || fail "cannot build the silent agent"
before=$(in_ct md5sum /usr/sbin/jev)
jevq upgrade --wait 3000 /root/silent-agent >"$work/rollback.txt" 2>&1 || true
rolled_back() {
  new_main "$pid" && [ "$(exe_of "$(main_pid)")" = /usr/sbin/jev ] &&
    [ "$(in_ct md5sum /usr/sbin/jev)" = "$before" ] && answers GetInfo 2>/dev/null
}
wait_for 60 rolled_back || fail "no roll-back to the old agent: $(unit_state | tr '\n' ' ')"
wait_for 10 old_copy_gone || fail "the roll-back left /usr/sbin/jev.old"
old=$pid
pid=$(main_pid)
expect_state 5 "the service after the roll-back" ActiveState=active "MainPID=$pid"
echo "main pid $old -> $pid"

echo "== one command of each family under the unit's hardening"
in_ct sh -c 'printf "start\nthe needle\n" >/root/app.log'
in_ct systemd-run -q --unit=jev-test-echo /usr/bin/systemd-socket-activate -l 127.0.0.1:7007 \
  -a --inetd /bin/cat
echo_listens() { in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/7007' 2>/dev/null; }
wait_for 10 echo_listens || fail "the echo listener in the container did not start"
proccnt=$(in_ct sed -n 's/^proccntscript=//p' /etc/jev/jev.cfg)
in_ct test -x "$proccnt" || fail "the configured process count helper '$proccnt' is not installed"
checks=(
  "TEST-FileExists|/etc/jev/jev.cfg"
  "TEST-FolderSize|/var/lib/dpkg|1"
  "TEST-TextLog|/root/app.log|needle||||0|1"
  "TEST-Process||jev"
  "TEST-TCP|127.0.0.1|7007|3000|ping|64"
)
for check in "${checks[@]}"; do
  IFS='|' read -ra words <<<"$check"
  reply=$(jevq "${words[@]}" 2>&1) || true
  printf '%s\n' "$reply" >>"$work/commands.txt"
  [ "$(head -1 <<<"$reply")" = 200 ] || fail "${words[0]} under the unit's hardening: $reply"
done
reply=$(jevq TEST-Process "" jev)
[ "$(sed -n 2p <<<"$reply")" -ge 1 ] || fail "the process count helper does not count the agent"
reply=$(jevq TEST-TCP 127.0.0.1 7007 3000 ping 64)
grep -q ping <<<"$reply" || fail "TEST-TCP did not get the echo: $reply"
in_ct systemctl stop jev-test-echo.service

echo "== kill -9 of the main process"
before=$(date +%s%N)
in_ct sh -c 'kill -KILL "$1"' sh "$pid"
wait_for 30 new_main "$pid" || fail "systemd did not restart the agent: $(unit_state | tr '\n' ' ')"
after=$(date +%s%N)
elapsed_ms=$(((after - before) / 1000000))
[ $elapsed_ms -ge 5000 ] || fail "restarted after $elapsed_ms ms, before RestartSec=5"
old=$pid
pid=$(main_pid)
expect_state 5 "the service after the restart" ActiveState=active "MainPID=$pid" NRestarts=1
wait_for 10 answers GetInfo || fail "the restarted agent does not answer"
echo "main pid $old -> $pid after $elapsed_ms ms"

# Each start is a chance for the race between the starting command and its daemon, which systemd
# would log below. Three: with the restart after the kill, four starts within systemd's start
# limit (five in ten seconds).
echo "== systemctl restart, three times"
for _ in $(seq 1 3); do
  old=$pid
  in_ct systemctl restart jev.service
  wait_for 20 new_main "$old" || fail "no new agent after a restart: $(unit_state | tr '\n' ' ')"
  pid=$(main_pid)
done
# A start by hand sets the count of automatic restarts back to 0.
expect_state 5 "the service after the restarts" ActiveState=active "MainPID=$pid" NRestarts=0

echo "== systemctl stop"
in_ct systemctl stop jev.service
expect_state 15 "the service after the stop" ActiveState=inactive MainPID=0
agents=$(in_ct sh -c 'for e in /proc/[0-9]*/exe; do
  case $(readlink "$e" 2>/dev/null) in /usr/sbin/jev*) echo "${e%/exe}" ;; esac; done')
[ -z "$agents" ] || fail "agent processes left after the stop: $agents"

echo "== the journal and the bad log"
in_ct journalctl -b -u jev.service --no-pager -o short-monotonic >"$work/journal.log" || true
cat "$work/journal.log"
if grep -E "not our child|remains running after unit stopped|Can't open PID file" \
  "$work/journal.log"; then
  fail "systemd lost track of the agent (journal above)"
fi
in_ct cat /var/log/jev/bad.log >"$work/bad.log" 2>/dev/null || true
# What the test itself caused: the roll-back of the silent agent, and nothing else.
if grep -v "Upgrade rolled back: " "$work/bad.log"; then
  fail "the agent's bad log has lines the test did not cause (above)"
fi
grep -q "Upgrade rolled back: " "$work/bad.log" || fail "the roll-back is not in the bad log"

echo "== dpkg --purge"
in_ct dpkg --purge jev >"$work/purge.log"
left=$(in_ct sh -c 'for f in /etc/jev /var/log/jev /var/lib/jev /run/jev /usr/sbin/jev \
  /usr/bin/jevq /usr/libexec/jev /lib/systemd/system/jev.service \
  /etc/systemd/system/multi-user.target.wants/jev.service; do
  if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done')
[ -z "$left" ] || fail "the purge left $left"
[ "$(in_ct systemctl show -p LoadState jev.service)" = LoadState=not-found ] ||
  fail "systemd still knows the unit after the purge"

end_container
echo "live systemd test passed"
