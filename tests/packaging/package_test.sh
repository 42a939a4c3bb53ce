#!/usr/bin/env bash
# End-to-end test of the Debian package: builds it with cpack, checks it with lintian, installs
# it with dpkg, starts the installed agent as the systemd unit does (on a free loopback port),
# queries it with the installed jevq, reloads it, rotates its logs, restarts and upgrades it
# remotely, reinstalls and upgrades the package over a changed configuration and purges it.
# Usage: package_test.sh SOURCE-DIR WORK-DIR. Exit status 77 (skipped) when not run as root, on a
# machine without dpkg, or where a jev package is installed already.
set -euo pipefail

src=$1
work=$2
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "the package test installs a package and needs root"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "needs dpkg and cpack"

cfg=/etc/jev/jev.cfg
pidfile=/run/jev/jev.pid
agent_pid=
exporter_pid=
installed=0

# dpkg ARGS...: dpkg, waiting (at most 5 minutes) while another package tool holds its lock.
dpkg() {
  local out status
  for _ in $(seq 1 300); do
    status=0
    out=$(command dpkg "$@" 2>&1) || status=$?
    if [ $status != 0 ] && grep -q "lock" <<<"$out" && ! grep -q "^Setting up\|^Removing" <<<"$out"; then
      sleep 1
      continue
    fi
    printf '%s\n' "$out"
    return $status
  done
  printf '%s\n' "$out"
  return 1
}

cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill -KILL "$agent_pid"; fi
  if [ -n "$exporter_pid" ] && kill -0 "$exporter_pid" 2>/dev/null; then kill -KILL "$exporter_pid"; fi
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(tr -cd '0-9' <"$pidfile")
    # Only an agent of the installed executable, which this test started.
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/jev ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  if [ $installed = 1 ]; then dpkg --purge jev >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
# An interrupted or stopped test still cleans up (ctest ends a test that runs too long).
trap "exit 130" INT
trap "exit 143" TERM

# --- build the package as the README says
rm -rf "$work"
mkdir -p "$work"
echo "== building the package in $work"
build_package "$src" "$work/build" "$work/build.log" || fail "the package build"
deb=$(ls "$work"/build/jev_*.deb)
echo "built $deb"

if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian --allow-root "$deb" | tee "$work/lintian.log" || true
  if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: the lintian check is left out"
fi

# --- first installation
# One package test at a time on a machine: they all install the same package. The lock is
# descriptor 9, which no agent started below inherits.
mkdir -p /run/lock
exec 9>/run/lock/jev-package-test.lock
if command -v flock >/dev/null; then
  flock -w 600 9 || skip "another package test has held the machine for 10 minutes"
fi
if dpkg-query -W -f='${Status}' jev 2>/dev/null | grep -q installed; then
  skip "a jev package is installed on this machine; the test would replace it"
fi
echo "== dpkg -i"
dpkg -i "$deb" | tee "$work/install.log"
installed=1
grep -q "random password was written to $cfg" "$work/install.log" || fail "no word of the password"
if [ ! -d /run/systemd/system ]; then
  grep -q "systemd does not run here, so the agent was not started" "$work/install.log" ||
    fail "the installation does not say that it did not start the agent"
fi
[ "$(stat -c '%a %U %G' "$cfg")" = "600 root root" ] || fail "$cfg: $(stat -c '%a %U %G' "$cfg")"
password=$(sed -n 's/^password=//p' "$cfg")
[[ $password =~ ^[0-9a-f]{32}$ ]] || fail "the password is no random text: '$password'"
for f in /usr/sbin/jev /usr/bin/jevq /lib/systemd/system/jev.service /etc/logrotate.d/jev \
  /usr/share/man/man8/jev.8.gz /usr/share/man/man1/jevq.1.gz /usr/share/man/man5/jev.cfg.5.gz \
  /usr/share/doc/jev/copyright; do
  [ -e "$f" ] || fail "$f is not installed"
done
# Every document the README points to, the example configuration, the completion.
for doc in $(grep -o 'docs/[a-z-]*\.md' "$src/README.md" | sort -u); do
  [ -e "/usr/share/doc/jev/$(basename "$doc")" ] || fail "$doc is not in /usr/share/doc/jev"
done
grep -qx "jevpath=/usr/sbin/jev" /usr/share/doc/jev/jev.cfg.example ||
  fail "/usr/share/doc/jev/jev.cfg.example lacks the package's paths"
[ -f /usr/share/bash-completion/completions/jevq ] || fail "no bash completion of jevq"
# --version, the package's version and the manual pages come from one value.
version=$(dpkg-query -W -f '${Version}' jev)
[ "$(/usr/sbin/jev --version)" = "jev $version (agent version 1.28)" ] ||
  fail "jev --version: $(/usr/sbin/jev --version), package $version"
title=$(zcat /usr/share/man/man8/jev.8.gz | sed -n 1p)
[[ $title == *"\"jev $version\""* ]] || fail "jev(8) does not carry the version $version: $title"
for helper in cpuusage proclist proccnt; do
  if [ -f "$src/packaging/$helper.sh" ]; then
    [ -x "/usr/libexec/jev/$helper.sh" ] || fail "/usr/libexec/jev/$helper.sh is not installed"
  fi
  [ -x "/usr/libexec/jev/jev-$helper" ] || fail "/usr/libexec/jev/jev-$helper is not installed"
  grep -qx "${helper}script=/usr/libexec/jev/jev-$helper" "$cfg" || fail "$cfg does not name jev-$helper"
done
[ "$(stat -c %a /var/log/jev)" = 750 ] || fail "/var/log/jev: mode $(stat -c %a /var/log/jev)"
[ "$(stat -c %a /var/lib/jev)" = 700 ] || fail "/var/lib/jev: mode $(stat -c %a /var/lib/jev)"
[ -L /etc/systemd/system/multi-user.target.wants/jev.service ] || fail "the service is not enabled"

# Where systemd runs, the installation has started the service: check it, then stop it, so that
# the agent started by hand below has the pid file and a port of its own.
stop_service() {
  if [ -d /run/systemd/system ]; then systemctl stop jev.service; fi
}
if [ -d /run/systemd/system ]; then
  for _ in $(seq 1 100); do
    systemctl is-active --quiet jev.service && break
    sleep 0.1
  done
  systemctl is-active --quiet jev.service || { systemctl status jev.service; fail "no service"; }
  stop_service
fi

unit=/lib/systemd/system/jev.service
if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # Units of other packages may have findings of their own: only the lines about jev count.
  units=("$unit")
  [ ! -e /lib/systemd/system/jev-exporter.service ] || units+=(/lib/systemd/system/jev-exporter.service)
  systemd-analyze verify "${units[@]}" 2>&1 | tee "$work/verify.log" || true
  if grep -i 'jev' "$work/verify.log"; then fail "systemd-analyze verify reports the unit"; fi
else
  echo "systemd-analyze is not installed: the unit check is left out"
fi

# --- the agent as the unit starts it, on a free loopback port
free_port() {
  local port tries
  for tries in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
sed -i -e 's/^host=.*/host=127.0.0.1/' -e 's/^logsuccess=.*/logsuccess=1/' \
  -e 's/^comment=.*/comment=package test/' "$cfg"
[ "$(stat -c %a "$cfg")" = 600 ] || fail "sed changed the configuration's mode"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_reload=$(sed -n 's/^ExecReload=//p' "$unit")
[ "$exec_start" = "/usr/sbin/jev -d $cfg" ] || fail "unexpected ExecStart: $exec_start"
# systemd creates the runtime directory of the pid file (RuntimeDirectory=jev).
install -d -m 0755 /run/jev

pid_from_file() { tr -cd '0-9' 2>/dev/null <"$pidfile"; }
new_daemon() { # new_daemon OLD-PID: the pid file names a live process other than OLD-PID
  local pid
  pid=$(pid_from_file)
  [ -n "$pid" ] && [ "$pid" != "$1" ] && kill -0 "$pid" 2>/dev/null
}

echo "== $exec_start"
# A port that another test holds without listening looks free to a connect: a port the agent
# cannot open is replaced by another one.
for _ in $(seq 1 10); do
  port=$(free_port) || fail "no free port"
  sed -i "s/^port=.*/port=$port/" "$cfg"
  status=0
  $exec_start >"$work/start.log" 2>&1 9>&- || status=$?
  [ $status = 4 ] && grep -q "TCP listen error" "$work/start.log" || break
done
[ $status = 0 ] || { cat "$work/start.log"; fail "ExecStart ended with $status"; }
cp -p "$cfg" "$work/changed.cfg"
grep -q "Daemon started" "$work/start.log" || { cat "$work/start.log"; fail "no daemon"; }
wait_for 10 new_daemon 0 || fail "no pid file $pidfile"
agent_pid=$(pid_from_file)
[ "$(readlink "/proc/$agent_pid/exe")" = /usr/sbin/jev ] || fail "the pid file names no agent"

umask 077
printf '%s\n' "$password" >"$work/password"
jevq() { /usr/bin/jevq -p "$port" --password-file "$work/password" "$@"; }

echo "== jevq GetInfo"
jevq GetInfo | tee "$work/getinfo.txt"
[ "$(head -1 "$work/getinfo.txt")" = 200 ] || fail "GetInfo did not answer 200"
grep -q "package test" "$work/getinfo.txt" || fail "GetInfo does not show the comment"

echo "== the commands that run what the server sends are off as packaged"
for request in "TEST-ExternalPrg|/bin/true|||5000" "TEST-ShellScript|sh %script%|echo scriptres:x||5|0"; do
  IFS='|' read -r -a words <<<"$request"
  jevq "${words[@]}" >"$work/refused.txt" 2>&1 || true
  [ "$(head -1 "$work/refused.txt")" = 600 ] ||
    { cat "$work/refused.txt"; fail "${words[0]} is not refused by the packaged configuration"; }
done

# What the service's journal would get: the start-up lines only, none per request.
if grep -q "request" "$work/start.log"; then cat "$work/start.log"; fail "requests reach stdout"; fi

echo "== jevq --config: the password from the agent's own file"
/usr/bin/jevq -p "$port" --config "$cfg" GetInfo >"$work/config.txt" 2>&1 ||
  { cat "$work/config.txt"; fail "jevq --config $cfg ended with $?"; }

echo "== the installed helper scripts, through the agent"
jevq TEST-Process "" jev | tee "$work/process.txt"
[ "$(head -1 "$work/process.txt")" = 200 ] || fail "TEST-Process did not answer 200"
[ "$(sed -n 2p "$work/process.txt")" -ge 1 ] || fail "TEST-Process does not count the agent"
jevq TEST-CPU | tee "$work/cpu.txt"
[ "$(head -1 "$work/cpu.txt")" = 200 ] || fail "TEST-CPU did not answer 200"

if grep -q "jev-exporter left out" "$work/configure.log"; then
  echo "jev-exporter was left out of the build (libcpp-httplib-dev or libyaml-cpp-dev missing)"
else
  echo "== jev-exporter, installed, against the agent"
  for f in /usr/bin/jev-exporter /lib/systemd/system/jev-exporter.service /etc/jev/exporter.yml \
    /usr/share/man/man1/jev-exporter.1.gz /usr/share/doc/jev/prometheus.md; do
    [ -e "$f" ] || fail "$f is not installed"
  done
  [ ! -e /etc/systemd/system/multi-user.target.wants/jev-exporter.service ] ||
    fail "the package enabled jev-exporter.service"
  grep -qx /etc/jev/exporter.yml /var/lib/dpkg/info/jev.conffiles || fail "exporter.yml is no conffile"
  exporter=(/usr/bin/jev-exporter --config.file /etc/jev/exporter.yml --password-file "$work/password")
  "${exporter[@]}" --check-config || fail "the packaged exporter.yml does not pass --check-config"
  eport=$(free_port) || fail "no free port"
  "${exporter[@]}" --web.listen-address "127.0.0.1:$eport" >"$work/exporter.log" 2>&1 9>&- &
  exporter_pid=$!
  probe() {
    (exec 3<>"/dev/tcp/127.0.0.1/$eport" &&
      printf 'GET /probe?module=info&target=127.0.0.1:%s HTTP/1.0\r\n\r\n' "$port" >&3 &&
      cat <&3 >"$work/probe.txt") 2>/dev/null
  }
  wait_for 10 probe || { cat "$work/exporter.log"; fail "the installed exporter does not answer"; }
  grep -q '^jev_probe_success 1' "$work/probe.txt" || { cat "$work/probe.txt"; fail "no probe of the agent"; }
  grep -q '^jev_agent_info{agent_version=' "$work/probe.txt" || fail "no jev_agent_info"
  kill "$exporter_pid"
  wait "$exporter_pid" || fail "the exporter did not end cleanly on SIGTERM"
  exporter_pid=
fi

echo "== the unit's reload: $exec_reload"
sed -i 's/^comment=.*/comment=reloaded by SIGHUP/' "$cfg"
eval "$exec_reload"
shows_comment() { jevq GetInfo 2>/dev/null | grep -q "reloaded by SIGHUP"; }
wait_for 5 shows_comment || fail "the reload did not take the new comment"
kill -0 "$agent_pid" || fail "the reload ended the agent"

if command -v logrotate >/dev/null; then
  echo "== logrotate"
  log=/var/log/jev/ok.log
  [ -s "$log" ] || fail "$log got no line"
  logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/jev
  [ -f "$log.1" ] || fail "logrotate did not rotate $log"
  rotated=$(stat -c %s "$log.1")
  jevq GetInfo >/dev/null
  wait_for 5 test -s "$log" || fail "the new $log got no line"
  [ "$(stat -c %s "$log.1")" = "$rotated" ] || fail "the rotated log still receives lines"
else
  echo "logrotate is not installed: the rotation check is left out"
fi

echo "== ReloadApp: the daemon re-executes and forks again"
jevq ReloadApp
wait_for 15 new_daemon "$agent_pid" || fail "no new daemon in the pid file after ReloadApp"
old_pid=$agent_pid
agent_pid=$(pid_from_file)
wait_for 5 eval '! kill -0 '"$old_pid"' 2>/dev/null' || fail "the old agent $old_pid still runs"
answers() { jevq GetInfo >/dev/null 2>&1; }
wait_for 10 answers || fail "the restarted agent does not answer"
echo "pid $old_pid -> $agent_pid"

echo "== upgrade: the installed executable sent to the agent replaces itself"
cp /usr/sbin/jev "$work/new-jev"
jevq upgrade --wait 30000 "$work/new-jev" || fail "jevq upgrade ended with $?"
wait_for 15 new_daemon "$agent_pid" || fail "no new daemon in the pid file after the upgrade"
old_pid=$agent_pid
agent_pid=$(pid_from_file)
cmp /usr/sbin/jev "$work/new-jev" || fail "the upgrade did not install the executable it got"
[ -x /usr/sbin/jev ] || fail "the upgraded /usr/sbin/jev is not executable"
wait_for 10 eval '[ -z "$(ls -A /var/lib/jev)" ]' || fail "the upgrade left $(ls /var/lib/jev)"
echo "pid $old_pid -> $agent_pid"

echo "== QUIT"
jevq QUIT >/dev/null
gone() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 10 gone || fail "the agent did not end on QUIT"
agent_pid=
[ ! -e "$pidfile" ] || fail "QUIT left the pid file"

# --- reinstallation over the changed configuration
echo "== dpkg -i again"
sed -i 's/^comment=.*/comment=package test/' "$cfg"
dpkg -i "$deb" >"$work/reinstall.log"
stop_service
cmp "$cfg" "$work/changed.cfg" || fail "the reinstallation changed $cfg"
[ "$(stat -c %a "$cfg")" = 600 ] || fail "the reinstallation changed the mode of $cfg"
if grep -q "random password" "$work/reinstall.log"; then fail "a second password was made"; fi

# --- an upgrade to a later version (the same package with a higher version number)
echo "== dpkg -i of version 1.0.1"
rm -rf "$work/next"
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/Version: 1.0.1/' "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/jev_1.0.1.deb" >/dev/null
dpkg -i "$work/jev_1.0.1.deb" >"$work/upgrade.log"
stop_service
[ "$(dpkg-query -W -f='${Version}' jev)" = 1.0.1 ] || fail "the upgrade did not install 1.0.1"
cmp "$cfg" "$work/changed.cfg" || fail "the upgrade changed $cfg"
[ -x /usr/sbin/jev ] || fail "the upgrade lost /usr/sbin/jev"

# --- an upgrade whose own configuration changed, taken over the administrator's
echo "== dpkg -i --force-confnew of version 1.0.2, with a changed configuration"
sed -i 's/^Version: .*/Version: 1.0.2/' "$work/next/DEBIAN/control"
echo "# a line of version 1.0.2" >>"$work/next/etc/jev/jev.cfg"
(cd "$work/next" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
  xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next" "$work/jev_1.0.2.deb" >/dev/null
dpkg -i --force-confnew "$work/jev_1.0.2.deb" >"$work/confnew.log"
stop_service
grep -qx "# a line of version 1.0.2" "$cfg" || fail "dpkg did not install the new configuration"
[ "$(sed -n 's/^password=//p' "$cfg")" = "$password" ] ||
  fail "the new configuration did not keep the password"
grep -q "password of $cfg.dpkg-old was kept" "$work/confnew.log" || fail "no word of the password"
[ "$(stat -c '%a %U' "$cfg")" = "600 root" ] || fail "$cfg: $(stat -c '%a %U' "$cfg")"
sed -i -e "s/^port=.*/port=$port/" -e 's/^host=.*/host=127.0.0.1/' "$cfg"

# --- purge, with an agent started by hand that lost its pid file and runs a replaced executable:
# the removal ends it all the same. The daemon makes the missing pid file folder itself.
echo "== dpkg --purge of a hand-started agent without its pid file"
rm -rf /run/jev
$exec_start >/dev/null 2>&1 9>&- || fail "ExecStart ended with $? after the reinstallation"
[ -f "$pidfile" ] || fail "the daemon's start ended before its pid file was written"
[ "$(stat -c %a /run/jev)" = 700 ] || fail "/run/jev was made with mode $(stat -c %a /run/jev)"
agent_pid=$(pid_from_file)
rm -f "$pidfile"
dpkg -i "$work/jev_1.0.2.deb" >"$work/replace.log"
stop_service
[ "$(readlink "/proc/$agent_pid/exe")" = "/usr/sbin/jev (deleted)" ] ||
  fail "the reinstallation did not replace the running executable: $(readlink "/proc/$agent_pid/exe")"
if [ ! -d /run/systemd/system ]; then
  grep -q "so the agent was not restarted" "$work/replace.log" ||
    fail "the upgrade does not say that it did not restart the agent"
fi
dpkg --purge jev | tee "$work/purge.log"
installed=0
wait_for 10 gone || fail "the removal left the agent $agent_pid running"
grep -Eq "ended the agent that was started by hand \(process ([0-9]+ )*$agent_pid( [0-9]+)*\)" \
  "$work/purge.log" ||
  fail "the removal does not say that it ended the agent"
agent_pid=
left=()
for f in /etc/jev /var/log/jev /var/lib/jev /run/jev /usr/sbin/jev /usr/bin/jevq /usr/libexec/jev \
  /usr/share/doc/jev /etc/logrotate.d/jev /lib/systemd/system/jev.service \
  /usr/share/man/man8/jev.8.gz /usr/share/man/man1/jevq.1.gz /usr/share/man/man5/jev.cfg.5.gz \
  /etc/systemd/system/multi-user.target.wants/jev.service /etc/systemd/system/jev.service \
  /var/lib/systemd/deb-systemd-helper-enabled/jev.service \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/jev.service \
  /var/lib/systemd/deb-systemd-helper-masked/jev.service; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
[ ${#left[@]} = 0 ] || fail "the purge left ${left[*]}"
if dpkg-query -W jev >/dev/null 2>&1; then fail "dpkg still knows the package"; fi

# --- a second installation gets another password
dpkg -i "$deb" >/dev/null
installed=1
second=$(sed -n 's/^password=//p' "$cfg")
[[ $second =~ ^[0-9a-f]{32}$ ]] && [ "$second" != "$password" ] ||
  fail "the second installation did not get a password of its own"
dpkg --purge jev >/dev/null
installed=0
echo "package test passed"
