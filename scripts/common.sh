# Sourced by the scripts: helpers shared between them.

# apt_install PACKAGE...: installs the Debian packages not installed yet (as
# root, or through sudo). Waits for another apt run to release its lock.
apt_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "== installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# release_link_flags CC DIR: the linker flags of the extension in a release
# wheel. libstdc++ and its symbols stay inside the module, and the glibc
# compatibility definitions (compiled with CC into DIR) keep it to glibc 2.17.
release_link_flags() {
  local cc=$1 dir=$2
  mkdir -p "$dir"
  "$cc" -O2 -fPIC -Wall -Wextra -c python/wheel/glibc_compat.c -o "$dir/glibc_compat.o"
  local wrapped=pthread_create,pthread_join,pthread_detach,pthread_once,pthread_key_create,pthread_key_delete
  wrapped+=,pthread_getspecific,pthread_setspecific,pthread_mutex_trylock
  local wraps=${wrapped//,/ -Wl,--wrap=}
  echo "-static-libstdc++ -Wl,--exclude-libs,ALL -Wl,--wrap=$wraps $(realpath "$dir/glibc_compat.o")"
}

# python_banner PYTHON: "Python 3.12.1, NumPy 2.5.5" for that interpreter.
python_banner() {
  "$1" -c 'import sys, numpy; print(f"Python {sys.version.split()[0]}, NumPy {numpy.__version__}")'
}
