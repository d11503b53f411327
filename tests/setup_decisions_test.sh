#!/usr/bin/env bash
# What scripts/setup decides (which packages for which build, and how it installs them, or
# says how to), played on fake machines: a folder of stand-in commands (dpkg-query, id, sudo,
# apt-get, a compiler) put first on PATH. apt-get and sudo only log what they were asked, so
# the test needs no root and installs nothing. Run by ctest; usage: setup_decisions_test.sh DIR
# where DIR is the repository.
set -uo pipefail
repo=${1:?usage: setup_decisions_test.sh REPOSITORY}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The setup script beside a fixed package list, so that the cases do not move when the
# project's own list grows.
mkdir -p "$work/scripts"
cp "$repo/scripts/setup" "$work/scripts/setup"
cat > "$work/scripts/apt-packages.txt" <<'EOF'
# package role [optional]
cmake build
g++ build
libpng-dev vpanel
libgtest-dev test
libbenchmark-dev bench optional
libunheard-dev tool
imagemagick pictures optional
EOF

# fake_machine DIR: the stand-ins, steered by FAKE_* variables.
#   FAKE_UID        what id -u prints
#   FAKE_DPKG       "no": no dpkg-query; else the installed packages, space-separated
#   FAKE_APT        "no": no apt-get; "fail": every install fails
#   FAKE_SUDO       "no": no sudo; "ok": works without a password; "password": asks for one
#   FAKE_COMMANDS   commands that exist (cmake, g++)
#   FAKE_HEADERS    headers the compiler finds
#   FAKE_CONVERT    "imagemagick": a convert that is ImageMagick; "other": one that is not
fake_machine() {
  local bin=$1
  mkdir -p "$bin"
  ln -s "$(command -v bash)" "$bin/bash"
  ln -s "$(command -v env)" "$bin/env"
  cat > "$bin/id" <<'EOF'
#!/bin/bash
echo "$FAKE_UID"
EOF
  if [ "$FAKE_DPKG" != no ]; then
    cat > "$bin/dpkg-query" <<'EOF'
#!/bin/bash
pkg=${!#}
[[ " $FAKE_DPKG " == *" $pkg "* ]] || { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
printf 'install ok installed'
EOF
  fi
  if [ "$FAKE_APT" != no ]; then
    cat > "$bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset})" >> "$FAKE_LOG"
[ "$FAKE_APT" = fail ] && [ "$1" = install ] && exit 100
exit 0
EOF
  fi
  if [ "$FAKE_SUDO" != no ]; then
    cat > "$bin/sudo" <<'EOF'
#!/bin/bash
if [ "$FAKE_SUDO" != ok ]; then
  [ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }
  read -r -p "[sudo] password: " _   # what the real one would do without -n: wait
  exit 1
fi
[ "$1" = -n ] && shift
[ "$1" = true ] && exit 0
echo "sudo -n $*" >> "$FAKE_LOG"
exec env "$@"
EOF
  fi
  for command in $FAKE_COMMANDS; do
    printf '#!/bin/bash\nexit 0\n' > "$bin/$command"
  done
  case "${FAKE_CONVERT:-}" in
    imagemagick) printf '#!/bin/bash\necho "Version: ImageMagick 6.9.11-60 Q16 x86_64"\n' > "$bin/convert" ;;
    other) printf '#!/bin/bash\necho "convert: not ImageMagick, a stand-in" >&2\nexit 1\n' > "$bin/convert" ;;
  esac
  cat > "$bin/c++" <<'EOF'
#!/bin/bash
read -r line
header=${line#*<}; header=${header%>*}
[[ " $FAKE_HEADERS " == *" $header "* ]]
EOF
  chmod +x "$bin"/*
}

failures=0
# check NAME ROLES EXPECTED_STATUS EXPECTED_LOG EXPECTED_MESSAGES
# Runs setup with the FAKE_* settings in force. EXPECTED_LOG is every apt-get and sudo call in
# order, "|"-separated ("" for none); EXPECTED_MESSAGES are "|"-separated pieces that its
# standard error must contain.
check() {
  local name=$1 roles=$2 want_status=$3 want_log=$4 want_messages=$5
  local dir="$work/$name"
  mkdir -p "$dir"
  FAKE_LOG="$dir/log"
  : > "$FAKE_LOG"
  (fake_machine "$dir/bin")
  local status=0
  # shellcheck disable=SC2086  # roles are words
  env -u CXX PATH="$dir/bin" FAKE_LOG="$FAKE_LOG" FAKE_UID="$FAKE_UID" FAKE_DPKG="$FAKE_DPKG" \
    FAKE_APT="$FAKE_APT" FAKE_SUDO="$FAKE_SUDO" FAKE_HEADERS="$FAKE_HEADERS" \
    FAKE_CONVERT="${FAKE_CONVERT:-}" \
    EPD_SKIP_SETUP="${EPD_SKIP_SETUP:-}" \
    "$(command -v bash)" "$work/scripts/setup" $roles > "$dir/out" 2>&1 < /dev/null || status=$?
  local log
  log=$(paste -sd'|' "$FAKE_LOG")
  local ok=1
  [ "$status" = "$want_status" ] || ok=0
  [ "$log" = "$want_log" ] || ok=0
  local IFS='|'
  for piece in $want_messages; do
    grep -qF -- "$piece" "$dir/out" || ok=0
  done
  if [ "$ok" = 0 ]; then
    failures=$((failures + 1))
    echo "FAILED: $name"
    echo "  status: $status, expected $want_status"
    echo "  calls:    $log"
    echo "  expected: $want_log"
    echo "  messages expected to contain: $want_messages"
    sed 's/^/  | /' "$dir/out"
  else
    echo "ok: $name"
  fi
}

base() {
  FAKE_UID=0 FAKE_DPKG="cmake g++" FAKE_APT=yes FAKE_SUDO=no FAKE_COMMANDS="" FAKE_HEADERS=""
  EPD_SKIP_SETUP="" FAKE_CONVERT=""
}
all="cmake g++ libpng-dev libgtest-dev libbenchmark-dev libunheard-dev imagemagick"
front="(DEBIAN_FRONTEND=noninteractive)"

# Which packages for which build.
base; FAKE_DPKG="cmake g++"
check demo-with-lgpio "build" 0 "" ""
check demo-virtual "build vpanel" 0 \
  "apt-get update -qq $front|apt-get install -y -qq libpng-dev $front" "setup: missing: libpng-dev"
FAKE_DPKG="cmake g++ libpng-dev libunheard-dev"
check tests-without-benchmark "build vpanel test bench" 0 \
  "apt-get update -qq $front|apt-get install -y -qq libgtest-dev $front|apt-get install -y -qq libbenchmark-dev $front" \
  "setup: missing: libgtest-dev|setup: missing, optional: libbenchmark-dev"
FAKE_DPKG="$all"
check everything-there "" 0 "" ""
check unknown-role "build shiny" 2 "" "no package in"

# Without root: sudo only when it needs no password, and never waiting for one.
base; FAKE_UID=1000 FAKE_SUDO=ok
check sudo-keeps-frontend "build vpanel" 0 \
  "sudo -n DEBIAN_FRONTEND=noninteractive apt-get update -qq|apt-get update -qq $front|sudo -n DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libpng-dev|apt-get install -y -qq libpng-dev $front" ""
FAKE_SUDO=password
check sudo-wants-password "build vpanel test" 0 "" \
  "install with: sudo apt-get install libpng-dev libgtest-dev|trying the build anyway"
FAKE_SUDO=no
check no-sudo "build vpanel" 0 "" "install with: sudo apt-get install libpng-dev"
base; FAKE_APT=no
check no-apt-get "build vpanel" 0 "" "no apt-get|libpng-dev|trying the build anyway"
base; FAKE_APT=fail
check install-fails "build vpanel" 0 \
  "apt-get update -qq $front|apt-get install -y -qq libpng-dev $front" \
  "apt-get could not install them; install with: sudo apt-get install libpng-dev"

# Without dpkg: by what the packages provide; what it cannot tell it says, and leaves alone.
base; FAKE_DPKG=no FAKE_COMMANDS="cmake g++" FAKE_HEADERS="png.h"
check no-dpkg-all-there "build vpanel tool" 0 "" "cannot tell whether these are installed: libunheard-dev"
FAKE_COMMANDS="g++"
check no-dpkg-cmake-missing "build vpanel test" 0 \
  "apt-get update -qq $front|apt-get install -y -qq cmake libgtest-dev $front" \
  "setup: missing: cmake libgtest-dev"

# A program named convert counts as ImageMagick only when it says it is.
base; FAKE_DPKG="cmake g++" FAKE_CONVERT=other
check convert-not-imagemagick "pictures" 0 \
  "apt-get update -qq $front|apt-get install -y -qq imagemagick $front" \
  "setup: missing, optional: imagemagick"
FAKE_CONVERT=imagemagick
check convert-is-imagemagick "pictures" 0 "" ""

# The escape hatch and the plan change nothing.
base; FAKE_DPKG=""
EPD_SKIP_SETUP=1 check skipped "" 0 "" ""
check plan "build vpanel --plan" 0 "" "setup: missing: cmake g++ libpng-dev|would run"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
