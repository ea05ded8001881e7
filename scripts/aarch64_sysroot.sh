#!/usr/bin/env bash
# Builds build/aarch64/sysroot: Debian 13's arm64 Python 3.13 with NumPy 2.x,
# pytest and hypothesis, for running the suite under qemu-aarch64. The .deb
# files come through a private apt configuration (its own sources list, state
# and cache under build/aarch64/apt) and are unpacked with dpkg -x: the host's
# own packages and apt state are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD/build/aarch64
apt=$root/apt
sysroot=$root/sysroot
packages=(python3.13 libpython3.13-dev python3-numpy python3-numpy-dev python3-pytest python3-hypothesis)
stamp="$sysroot/.packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then exit 0; fi

rm -rf "$apt" "$sysroot"
mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/sources.list.d" \
  "$apt/state/lists/partial" "$apt/cache/archives/partial" "$sysroot"
touch "$apt/state/status"
cat >"$apt/etc/sources.list" <<SOURCES
deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SOURCES
apt_options=(
  -o Dir::Etc="$apt/etc" -o Dir::Etc::SourceList="$apt/etc/sources.list"
  -o Dir::Etc::SourceParts="$apt/etc/sources.list.d" -o Dir::Etc::Parts="$apt/etc/apt.conf.d"
  -o Dir::Etc::Preferences="$apt/etc/preferences" -o Dir::Etc::PreferencesParts="$apt/etc/preferences.d"
  -o Dir::State="$apt/state" -o Dir::State::status="$apt/state/status" -o Dir::Cache="$apt/cache"
  -o APT::Architecture=arm64 -o APT::Architectures=arm64 -o Debug::NoLocking=1
  -o APT::Install-Recommends=false -o APT::Sandbox::User="$(id -un)"
)
echo "== fetching Debian 13 arm64 packages: ${packages[*]} (and their dependencies)"
apt-get "${apt_options[@]}" -qq update
# An empty package database: every dependency is fetched, down to libc6.
apt-get "${apt_options[@]}" -qq -y --download-only install "${packages[@]}" >/dev/null

# The merged /usr layout of Debian 13: /lib and /bin are links into /usr.
for dir in bin sbin lib; do
  mkdir -p "$sysroot/usr/$dir"
  ln -s "usr/$dir" "$sysroot/$dir"
done
for deb in "$apt"/cache/archives/*.deb; do dpkg -x "$deb" "$sysroot"; done
# The links that the maintainer scripts (update-alternatives) would make.
multiarch=$sysroot/usr/lib/aarch64-linux-gnu
for lib in blas lapack; do ln -sf "$lib/lib$lib.so.3" "$multiarch/lib$lib.so.3"; done
echo "   $(ls "$apt"/cache/archives/*.deb | wc -l) packages unpacked into ${sysroot#"$PWD/"}"
echo "${packages[*]}" >"$stamp"
