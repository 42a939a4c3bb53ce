#!/usr/bin/env bash
# Checks the manual pages: no warning from the formatter's lint, every configuration key of
# docs/configuration.md in jev.cfg(5), every option and subcommand of `jevq --help` (and of each
# subcommand's --help) in jevq(1), every option of the agent's usage text in jev(8), and, when
# the exporter is built, every option of `jev-exporter --help` in jev-exporter(1).
# Usage: man_test.sh SOURCE-DIR JEVQ JEV [JEV-EXPORTER]
set -euo pipefail
src=$1
jevq=$2
jev=$3
exporter=${4:-}
man_dir=$src/docs/man
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

pages=(jev.8 jevq.1 jev.cfg.5)
[ -z "$exporter" ] || pages+=(jev-exporter.1)
for page in "${pages[@]}"; do
  if command -v mandoc >/dev/null; then
    out=$(mandoc -T lint -W warning "$man_dir/$page" 2>&1) || true
  elif command -v man >/dev/null; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_dir/$page" 2>&1 >/dev/null) || true
  else
    echo "SKIPPED: neither mandoc nor man is installed"
    exit 77
  fi
  [ -z "$out" ] || fail "$page: $out"
done

# The rendered text, without the overstrike of bold and underlined words.
render() {
  if command -v mandoc >/dev/null; then
    mandoc -T ascii "$1"
  else
    LC_ALL=C MANWIDTH=200 man -l "$1"
  fi | sed 's/.\x08//g'
}

cfg_text=$(render "$man_dir/jev.cfg.5")
keys=$(sed -n 's/^| `\([a-z]*\)` | .*/\1/p' "$src/docs/configuration.md")
[ -n "$keys" ] || fail "no keys found in docs/configuration.md"
for key in $keys; do
  grep -qw -- "$key" <<<"$cfg_text" || fail "jev.cfg(5) does not describe the key $key"
done

jevq_text=$(render "$man_dir/jevq.1")
# help_options ARGS...: the options that `jevq ARGS... --help` lists. A password is set only
# because some subcommands read it before their options.
help_options() {
  JEV_PASSWORD=unused "$jevq" "$@" --help | grep -oE '(^|[ ,[|])--?[a-zA-Z][a-zA-Z-]*' |
    tr -d ' ,[|' | sort -u
}
options=$(help_options)
[ -n "$options" ] || fail "no options found in jevq --help"
# The subcommands that the usage text names ("jevq check ...", "jevq [options] upgrade ..."),
# and the options of those that have a usage text of their own ("see jevq check --help").
usage=$("$jevq" --help)
for sub in $(sed -n 's/^ *jevq \(\[options\] \)\{0,1\}\([a-z][a-z]*\) .*/\2/p' <<<"$usage"); do
  grep -qw -- "jevq $sub" <<<"$jevq_text" || fail "jevq(1) does not describe jevq $sub"
done
for sub in $(grep -o 'see jevq [a-z]* --help' <<<"$usage" | cut -d' ' -f3); do
  options+=" $(help_options "$sub")"
done
for option in $options; do
  grep -q -- "$option" <<<"$jevq_text" || fail "jevq(1) does not describe the option $option"
done

jev_text=$(render "$man_dir/jev.8")
usage=$("$jev" 2>&1 || true)
options=$(grep -oE '^  -[a-z]+' <<<"$usage" | tr -d ' ' | sort -u)
[ -n "$options" ] || fail "no options found in the agent's usage text"
for option in $options; do
  grep -qE -- "(^|[^a-z])$option([^a-z]|$)" <<<"$jev_text" || fail "jev(8) does not describe $option"
done

if [ -n "$exporter" ]; then
  exporter_text=$(render "$man_dir/jev-exporter.1")
  options=$("$exporter" --help | grep -oE '^  --[a-z][a-z.-]*' | tr -d ' ' | sort -u)
  [ -n "$options" ] || fail "no options found in jev-exporter --help"
  for option in $options; do
    grep -q -- "$option" <<<"$exporter_text" || fail "jev-exporter(1) does not describe $option"
  done
fi

[ $failed = 0 ] && echo "manual pages checked"
exit $failed
