# Sourced by scripts/test and scripts/run: ensure_tools PACKAGE... installs the Debian packages
# whose files are missing (as root), or prints the apt-get line to run and stops.
# Each argument is "package:check", where check is a command name or an absolute file path
# (a glob is allowed).
ensure_tools() {
  local missing=() packages=() entry package check
  for entry in "$@"; do
    package=${entry%%:*}
    check=${entry#*:}
    packages+=("$package")
    if [[ $check == /* ]]; then
      compgen -G "$check" >/dev/null || missing+=("$package")
    else
      command -v "$check" >/dev/null || missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -q
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q "${missing[@]}"
  else
    echo "Missing build tools (${missing[*]}). Run as root:"
    echo "  apt-get install -y ${packages[*]}"
    exit 1
  fi
}
