# Sourced by the scripts: makes sure the Debian packages and the project venv exist and sets
# VENV. Installs only what is missing.
packages=(g++ cmake make pkg-config libfftw3-dev libeigen3-dev libyaml-cpp-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

find_python313() {
  if python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    command -v python3.13; return
  fi
  if PYENV_VERSION=3.13.0 python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    PYENV_VERSION=3.13.0 python3.13 -c 'import sys; print(sys.executable)'; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  echo "Python 3.13 not found" >&2
  return 1
}

VENV="$PWD/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  python313=$(find_python313)
  echo "== creating venv with $python313"
  "$python313" -m venv "$VENV"
fi
if ! cmp -s requirements-dev.txt "$VENV/.requirements-installed"; then
  "$VENV/bin/pip" install -q -r requirements-dev.txt
  cp requirements-dev.txt "$VENV/.requirements-installed"
fi
# CMake finds pybind11 and the interpreter of the venv.
export PATH="$VENV/bin:$PATH"
