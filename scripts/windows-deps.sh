#!/bin/sh
# Builds, for the Windows cross-build, the libraries that are compiled code
# (libyaml, {fmt}, spdlog, libsodium) from their Debian source packages with
# mingw-w64,
# and lays out one include folder: their headers plus symlinks to the
# header-only libraries (Asio, nlohmann-json, CLI11). The Linux /usr/include
# itself never goes on the Windows include path.
#
#   scripts/windows-deps.sh <folder> <C compiler> <C++ compiler> <archiver>
#
# leaves <folder>/include and <folder>/lib/lib{yaml,fmt,spdlog,sodium}.a. CMake's
# windows preset calls it at configure time with the folder inside the build
# tree. The source versions are those of the installed -dev packages, so that
# the headers are the ones the Linux build uses; a second run with the same
# versions and compilers does nothing. JOBS sets how many compilers run at once.
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 <folder> <C compiler> <C++ compiler> <archiver>" >&2
  exit 2
fi
out=$1 cc=$2 cxx=$3 ar=$4
jobs=${JOBS:-2}

installed_version() {
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) || true
  if [ -z "$v" ]; then
    echo "windows-deps.sh: $1 is not installed (run scripts/deps.sh)" >&2
    exit 1
  fi
  echo "$v"
}
yaml_v=$(installed_version libyaml-dev)
fmt_v=$(installed_version libfmt-dev)
spdlog_v=$(installed_version libspdlog-dev)
sodium_v=$(installed_version libsodium-dev)
stamp="libyaml $yaml_v, fmt $fmt_v, spdlog $spdlog_v, libsodium $sodium_v; $cc $cxx"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ]; then
  exit 0
fi

echo "windows-deps.sh: building libyaml, fmt, spdlog and libsodium for Windows in $out"
rm -rf "$out"
mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/src" "$out/obj" \
  "$out/include" "$out/lib"

# A private source list and index under the build tree: the machine's own apt
# set-up is neither read nor changed.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat > "$out/apt/sources.list" <<EOF
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main
EOF
apt_get() {
  apt-get -q -o Dir::Etc::SourceList="$out/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists="$out/apt/lists" -o Dir::Cache="$out/apt/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User="$(id -un)" "$@"
}
apt_get update > "$out/apt/update.log" 2>&1 || { cat "$out/apt/update.log" >&2; exit 1; }
(cd "$out/src" && apt_get source "libyaml-dev=$yaml_v" "libfmt-dev=$fmt_v" "libspdlog-dev=$spdlog_v" \
  "libsodium-dev=$sodium_v") \
  > "$out/apt/source.log" 2>&1 || { cat "$out/apt/source.log" >&2; exit 1; }

yaml_src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'libyaml-*')
fmt_src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'fmtlib-*')
spdlog_src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'spdlog-*')
sodium_src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*')

launcher=""
if command -v ccache > /dev/null 2>&1; then
  launcher=ccache
fi

# libyaml takes its version from its build system's configuration header;
# the same numbers are given here on the command line.
yaml_version() { sed -n "s/^set (YAML_VERSION_$1 \([0-9]*\))/\1/p" "$yaml_src/CMakeLists.txt"; }
ymaj=$(yaml_version MAJOR) ymin=$(yaml_version MINOR) ypat=$(yaml_version PATCH)
yaml_flags="-O2 -DYAML_DECLARE_STATIC -DYAML_VERSION_MAJOR=$ymaj -DYAML_VERSION_MINOR=$ymin \
-DYAML_VERSION_PATCH=$ypat -DYAML_VERSION_STRING=\"$ymaj.$ymin.$ypat\" -I$yaml_src/include"
fmt_flags="-O2 -std=c++20 -I$fmt_src/include"
spdlog_flags="-O2 -std=c++20 -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -I$spdlog_src/include -I$fmt_src/include"
# libsodium without its configure script: the portable C code only (the
# optimised variants stay empty without their HAVE_* flags), with the version
# header that its own Visual Studio build ships ready-made.
sodium_inc=$sodium_src/src/libsodium/include
mkdir -p "$out/obj/sodium-include/sodium"
cp "$sodium_src/builds/msvc/version.h" "$out/obj/sodium-include/sodium/version.h"
sodium_flags="-O2 -DSODIUM_STATIC -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -I$out/obj/sodium-include \
-I$out/obj/sodium-include/sodium -I$sodium_inc -I$sodium_inc/sodium"

# One line per object: library, compiler, flags, source.
{
  for f in "$yaml_src"/src/*.c; do echo "yaml $cc $f"; done
  for f in format os; do echo "fmt $cxx $fmt_src/src/$f.cc"; done
  # The sinks our programs use; spdlog's bundled copy of {fmt} is not built.
  for f in spdlog stdout_sinks color_sinks file_sinks async cfg; do echo "spdlog $cxx $spdlog_src/src/$f.cpp"; done
  find "$sodium_src/src/libsodium" -name '*.c' | sort | while read -r f; do echo "sodium $cc $f"; done
} > "$out/obj/list"

export launcher yaml_flags fmt_flags spdlog_flags sodium_flags out
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 sh -c '
  lib=$0 compiler=$1 source=$2
  eval "flags=\$${lib}_flags"
  mkdir -p "$out/obj/$lib"
  # shellcheck disable=SC2086
  # Names within libsodium repeat across its folders: the object takes the
  # path below the source tree.
  name=$(echo "${source#"$out"/src/}" | tr / _)
  $launcher $compiler $flags -c "$source" -o "$out/obj/$lib/$name.o"
' < "$out/obj/list"

for lib in yaml fmt spdlog sodium; do
  "$ar" rcs "$out/lib/lib$lib.a" "$out/obj/$lib"/*.o
done

cp "$yaml_src/include/yaml.h" "$out/include/"
cp -r "$sodium_inc/sodium.h" "$sodium_inc/sodium" "$out/include/"
cp "$out/obj/sodium-include/sodium/version.h" "$out/include/sodium/"
ln -s "$fmt_src/include/fmt" "$out/include/fmt"
ln -s "$spdlog_src/include/spdlog" "$out/include/spdlog"
for h in asio asio.hpp nlohmann CLI; do
  ln -s "/usr/include/$h" "$out/include/$h"
done

echo "$stamp" > "$out/stamp"
