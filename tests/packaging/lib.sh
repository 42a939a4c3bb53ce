# Sourced by the package tests: their messages, the bounded wait and the package build.

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

wait_for() { # wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# build_package SOURCE-DIR BUILD-DIR LOG: builds the Debian package as the README says, with
# JEV_PACKAGE_JOBS compile jobs (default 4: the two programs are small, and the other tests run
# meanwhile); the tools' output goes to LOG, whose end is shown when a step fails.
build_package() {
  {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DJEV_TESTS=OFF -DJEV_BENCH=OFF -DJEV_WERROR=ON &&
      cmake --build "$2" -j"${JEV_PACKAGE_JOBS:-4}" &&
      (cd "$2" && cpack -G DEB)
  } >"$3" 2>&1 || {
    tail -40 "$3"
    return 1
  }
}
