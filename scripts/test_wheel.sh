#!/usr/bin/env bash
# Installs the repaired wheel of one CPython version from dist/ into a fresh
# venv outside the source tree and runs the Python tests and the stub check
# against that installation, so a file missing from the wheel, a wrong tag
# or stubs that do not match the module fail here.
#   scripts/test_wheel.sh [X.Y]      (default 3.12; after scripts/wheel.sh X.Y)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/find_python.sh
repo="$PWD"

version="${1:-3.12}"
python="$(find_python "$version")"
if [ -z "$python" ]; then
  echo "test_wheel: CPython $version not found" >&2
  exit 1
fi
tag="cp${version/./}"
wheels=(dist/lumora-*-"$tag"-"$tag"-manylinux_2_34_x86_64.whl)
if [ "${#wheels[@]}" -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
  echo "test_wheel: expected one $tag wheel in dist/, found: ${wheels[*]}" >&2
  exit 1
fi
wheel="$repo/${wheels[0]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q "$wheel[test,typecheck]" </dev/null

# From here on nothing may come from the source tree but the tests and the
# stub allow-list, which are passed by path.
cd "$scratch"
venv/bin/python - <<'PY'
import sys
import lumora
assert lumora.__file__.startswith(sys.prefix), f"lumora imported from {lumora.__file__}"
print(f"test_wheel: Python {sys.version.split()[0]}, lumora {lumora.__version__} from {lumora.__file__}")
PY
# pytest puts only python/tests itself on sys.path (its modules share
# helpers by import), and nothing there is named lumora.
venv/bin/python -m pytest "$repo/python/tests" -q -p no:cacheprovider
venv/bin/python -m mypy.stubtest lumora --allowlist "$repo/python/stubtest-allowlist.txt"
