#!/usr/bin/env bash
# install-deps.sh <package...>: installs the Debian packages named that are
# not installed yet. Needs root (or sudo) only when something is missing.
set -euo pipefail

missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "Installing missing packages: ${missing[*]}"
  # Never upgrades what the machine has already.
  if ! { "${sudo[@]}" apt-get update &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-upgrade --no-install-recommends \
      "${missing[@]}"; }; then
    echo "error: cannot install ${missing[*]}." >&2
    exit 1
  fi
fi
