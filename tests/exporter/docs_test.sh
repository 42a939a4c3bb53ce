#!/usr/bin/env bash
# The configuration that docs/prometheus.md and the package show must work as shown: the
# scrape configuration and the alert rules pass promtool, and the modules of the docs and of the
# packaged exporter.yml (every example uncommented) pass jev-exporter --check-config once their
# password files exist.
# Usage: docs_test.sh SOURCE-DIR JEV-EXPORTER WORK-DIR. Exit 77 when promtool is missing.
set -euo pipefail
src=$1
exporter=$2
work=$3
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work"

# block NAME: the yaml block of docs/prometheus.md whose first line is "# NAME" (or, for
# "modules", which begins with "modules:").
block() {
  awk -v name="$1" '
    /^```yaml$/ { inside = 1; first = 1; keep = 0; next }
    /^```$/ { inside = 0; next }
    inside && first { first = 0; keep = ($0 == "# " name) || (name == "modules" && $0 == "modules:") }
    inside && keep { print }' "$src/docs/prometheus.md"
}
# with_passwords FILE: FILE with every password file it names replaced by one in the work folder.
with_passwords() {
  echo "a password" >"$work/password"
  sed -E "s#(password_file|file): /[^ ]+#\1: $work/password#" "$1"
}

block modules >"$work/docs-modules.yml"
[ -s "$work/docs-modules.yml" ] || fail "no modules block in docs/prometheus.md"
with_passwords "$work/docs-modules.yml" >"$work/docs-checked.yml"
"$exporter" --check-config --config.file "$work/docs-checked.yml" || fail "the docs' modules"

# The packaged file with every example after "modules:" uncommented.
awk '/^modules:/ { on = 1 } on && /^#  / { sub(/^#/, "") } { print }' \
  "$src/packaging/exporter.yml" >"$work/packaged-examples.yml"
with_passwords "$work/packaged-examples.yml" >"$work/packaged-checked.yml"
"$exporter" --check-config --config.file "$work/packaged-checked.yml" --state-dir "$work/state" ||
  fail "the examples of packaging/exporter.yml"
"$exporter" --check-config --config.file "$src/packaging/exporter.yml" ||
  fail "packaging/exporter.yml as packaged"

if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool (package prometheus) is missing"
  exit 77
fi
block prometheus.yml >"$work/prometheus.yml"
block jev-rules.yml >"$work/jev-rules.yml"
[ -s "$work/prometheus.yml" ] && [ -s "$work/jev-rules.yml" ] || fail "a block is missing"
promtool check rules "$work/jev-rules.yml" || fail "the alert rules"
promtool check config "$work/prometheus.yml" || fail "the scrape configuration"
echo "docs checked"
