#!/usr/bin/env bash
# Installs what building and testing lumora needs on a fresh Debian machine
# and creates .venv from CPython 3.12. Safe to run again: it only fills gaps.
set -euo pipefail
cd "$(dirname "$0")/.."

need_packages=()
for package in g++ make libgtest-dev "$@"; do
  dpkg -s "$package" >/dev/null 2>&1 || need_packages+=("$package")
done
if ! command -v cmake >/dev/null 2>&1; then
  need_packages+=(cmake)
fi
if ((${#need_packages[@]})); then
  echo "setup: installing ${need_packages[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${need_packages[@]}" </dev/null
fi

source scripts/find_python.sh

if [ ! -x .venv/bin/python ]; then
  python312="$(find_python 3.12)"
  if [ -z "$python312" ]; then
    echo "setup: CPython 3.12 not found; install it (for example 'pyenv install 3.12') and retry" >&2
    exit 1
  fi
  "$python312" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip </dev/null
fi
