#!/usr/bin/env bash
# Prepares everything that the Windows build (preset "windows") needs, from
# Debian only, and builds what Debian has no MinGW-w64 package of inside
# build/windows/deps:
#   - the cross compiler, Wine, GoogleTest's sources and Boost's headers are
#     installed when missing (never upgraded);
#   - GoogleTest is built from /usr/src/googletest;
#   - glog is built from Debian's source package, fetched with apt-get source
#     through a private apt configuration in the build folder, so that the
#     machine's own apt setup stays untouched;
#   - Boost's headers are linked in as they are;
#   - the DLLs that every program built here needs at run time (the
#     compiler's runtime and glog) are gathered in prefix/bin.
# What was built is kept: a later run rebuilds only when this script or the
# toolchain file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

WINDOWS_PACKAGES=(cmake make pkg-config dpkg-dev g++-mingw-w64-x86-64-posix wine wine64 googletest libboost-dev libcli11-dev)
triplet=x86_64-w64-mingw32
toolchain=$PWD/cmake/toolchains/$triplet.cmake
deps=$PWD/build/windows/deps
prefix=$deps/prefix
jobs=$(nproc)

if ! bash scripts/install-deps.sh "${WINDOWS_PACKAGES[@]}"; then
  echo "error: the Windows build and its test runs under Wine need ${WINDOWS_PACKAGES[*]}." >&2
  exit 1
fi
for tool in "$triplet-g++-posix" /usr/lib/wine/wine64 /usr/lib/wine/wineserver; do
  if ! command -v "$tool" > /dev/null; then
    echo "error: $tool is missing after installing ${WINDOWS_PACKAGES[*]}." >&2
    exit 1
  fi
done

recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
stamp=$prefix/.built-$recipe
if [[ -e $stamp ]]; then
  echo "Windows dependencies: up to date in build/windows/deps"
  exit 0
fi
rm -rf "$deps"
mkdir -p "$prefix/bin" "$prefix/include"

# Configures, builds and installs a CMake project for Windows into the prefix;
# its output is shown only when it fails.
cross_build() {
  local source=$1 build=$2
  shift 2
  if ! {
    cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
      cmake --build "$build" -j "$jobs" &&
      cmake --install "$build"
  } > "$build.log" 2>&1; then
    tail -n 60 "$build.log" >&2
    echo "error: building ${source##*/} for Windows failed (log: ${build#"$PWD"/}.log)." >&2
    exit 1
  fi
}

echo "Windows dependencies: GoogleTest from /usr/src/googletest"
cross_build /usr/src/googletest "$deps/build-googletest"

# The deb-src twins of the machine's own deb sources, both formats.
apt_dir=$deps/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/state/lists/partial" \
  "$apt_dir/cache/archives/partial" "$deps/src"
for file in /etc/apt/sources.list.d/*.sources; do
  if [[ -e $file ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$file" > "$apt_dir/sources.list.d/${file##*/}"
  fi
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [[ -e $file ]]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file"
  fi
done | sort -u > "$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d" -o "Dir::State=$apt_dir/state"
  -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=$(id -un)")

echo "Windows dependencies: glog from Debian's source package"
if ! apt-get "${apt_options[@]}" -qq update ||
  ! (cd "$deps/src" && apt-get "${apt_options[@]}" -qq source google-glog > "$deps/src.log" 2>&1); then
  cat "$deps/src.log" >&2 2> /dev/null || true
  echo "error: cannot fetch Debian's source package google-glog (sources: build/windows/deps/apt)." >&2
  exit 1
fi
glog_source=$(find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name 'google-glog-*')
if [[ $glog_source != */google-glog-0.6.* ]]; then
  echo "error: expected glog 0.6 from Debian, got ${glog_source##*/}." >&2
  exit 1
fi
# Debian's build points the installed CMake config at /usr/share/glog/cmake,
# the build machine's own copy; the prefix must point at its own.
patch -d "$glog_source" -R -p1 -s < "$glog_source/debian/patches/absolute-path-to-cmake-modules.patch"
cross_build "$glog_source" "$deps/build-glog" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
  -DWITH_GFLAGS=OFF -DWITH_GTEST=OFF -DWITH_UNWIND=OFF -DWITH_PKGCONFIG=OFF -DLIB_INSTALL_DIR=lib

ln -s /usr/include/boost "$prefix/include/boost"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$("$triplet-g++-posix" -print-file-name="$dll")" "$prefix/bin/"
done

touch "$stamp"
echo "Windows dependencies: built in build/windows/deps"
