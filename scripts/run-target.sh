#!/usr/bin/env bash
# run-target.sh <preset> <target> <binary> [args...]: installs the Debian
# packages that building needs, configures and builds <target> with the
# CMake preset, then runs build/<preset>/<binary> with the arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1 target=$2 binary=$3
shift 3
source scripts/lib/packages.sh
packages_of_preset="${preset^^}_PACKAGES[@]"
bash scripts/install-deps.sh "${!packages_of_preset}"

cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" --target "$target" -j "$(nproc)"
exec "build/$preset/$binary" "$@"
