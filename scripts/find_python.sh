# Sourced by the other scripts. find_python X.Y prints the path of a CPython
# X.Y interpreter (through pyenv, else pythonX.Y on the PATH), or nothing.
find_python() {
  local version="$1" prefix
  if command -v pyenv >/dev/null 2>&1 &&
    prefix="$(pyenv prefix "$version" 2>/dev/null)" && [ -x "$prefix/bin/python$version" ]; then
    echo "$prefix/bin/python$version"
    return
  fi
  command -v "python$version" 2>/dev/null || true
}
