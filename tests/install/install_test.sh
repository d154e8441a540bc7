#!/usr/bin/env bash
# The library as its users get it, from a finished build tree:
#
#   install_test.sh prefix BUILD SCRATCH     cmake --install BUILD --prefix SCRATCH/prefix
#   install_test.sh deb    PACKAGES SCRATCH  the .debs that make deb left in PACKAGES
#                                            (build-deb/), checked, then unpacked with
#                                            dpkg -x into SCRATCH/root
#
# Then, against the installed files only, the installed example is built with
# pkg-config (its Makefile) and with CMake (its CMakeLists.txt,
# find_package(XantNLM)), and both programs are run; each must load the
# installed libxantnlm.so.1. CC and CMAKE name the tools (ctest passes the
# build's own). Exit 77 when a tool is missing. KEEP_SCRATCH=1 leaves the
# scratch folder in place for a look afterwards.
set -euo pipefail

mode=$1
build=$2
scratch=$3
CC=${CC:-cc}
CMAKE=${CMAKE:-cmake}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null 2>&1 || { echo "SKIP: $1 is missing"; exit 77; }
}
need pkg-config
need make

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
# The example's own temporary folder, and any other, stays in the scratch.
export TMPDIR=$scratch

# ---- The installation -------------------------------------------------------

# What the installation must hold beyond the library and the headers: the
# etcd back end's module, the two manuals and the completion, where the build
# made them.
has_etcd=no
has_manuals=no
case "$mode" in
  prefix)
    version=$(sed -n 's/^Version: //p' "$build/xantnlm.pc")
    [[ -n "$version" ]] || fail "no version in $build/xantnlm.pc"
    [[ -e "$build/libxantnlm-etcd.so" ]] && has_etcd=yes
    [[ -e "$build/doc/libxantnlm.3.gz" && -e "$build/doc/xantctl.1.gz" ]] && has_manuals=yes
    root=$scratch/prefix
    examples=$root/share/doc/xantnlm/examples
    "$CMAKE" --install "$build" --prefix "$root" >"$scratch/install.log" 2>&1 ||
      { cat "$scratch/install.log"; fail "cmake --install"; }
    ;;
  deb)
    need dpkg-deb
    packages=$(cd "$build" && pwd)
    lib_deb=$(ls "$packages"/libxantnlm[0-9]*_*.deb 2>/dev/null | grep -v dbgsym | head -n1)
    [[ -n "$lib_deb" ]] || fail "no library package in $packages (make deb)"
    lib_package=$(dpkg-deb -f "$lib_deb" Package)
    version=$(dpkg-deb -f "$lib_deb" Version)
    # The packages are built with everything: the manuals are always there,
    # and the etcd back end wherever gRPC was.
    has_manuals=yes
    ls "$packages"/xantnlm-etcd_*.deb >/dev/null 2>&1 && has_etcd=yes

    # Package | what it must hold (extended regular expressions without
    # spaces, matched against the lines of dpkg-deb -c) | what it must not
    # hold | whether it depends on the library at exactly this version
    exact="$lib_package (= $version)"
    docs="/usr/share/doc/PACKAGE/copyright$ /usr/share/doc/PACKAGE/changelog"
    checks=(
      "$lib_package|/libxantnlm\\.so\\.1[[:space:]]-> /tmpfiles\\.d/xantnlm\\.conf$ $docs|/include/ \\.pc$ /bin/ /libxantnlm\\.so[[:space:]]|no"
      "libxantnlm-dev|/include/XantNLM\\.h$ /include/XantHost\\.h$ /libxantnlm\\.so[[:space:]]-> /pkgconfig/xantnlm\\.pc$ /cmake/XantNLM/XantNLMConfig\\.cmake$ /libxantnlm-dev/examples/xant_example\\.c$ $docs|/libxantnlm\\.so\\.1|yes"
      "xantnlm-tools|/bin/xantctl$ $docs|/include/ /libxantnlm\\.so|yes"
    )
    # The etcd back end's module, in builds that have it: its own package,
    # and the library's package neither holds it nor depends on gRPC.
    if [[ $has_etcd == yes ]]; then
      checks+=("xantnlm-etcd|/xantnlm/libxantnlm-etcd\\.so$ $docs|/include/ /bin/ /libxantnlm\\.so|yes")
    fi
    all_files=$scratch/all-files.txt
    : >"$all_files"
    for check in "${checks[@]}"; do
      IFS='|' read -r name wanted unwanted depends <<<"$check"
      wanted=${wanted//PACKAGE/$name}
      deb=$(ls "$packages/${name}_${version}_"*.deb 2>/dev/null | head -n1)
      [[ -n "$deb" ]] || fail "no package $name among: $(ls "$packages")"
      [[ $(dpkg-deb -f "$deb" Package) == "$name" ]] || fail "$deb is not named $name"
      listing=$(dpkg-deb -c "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }')
      for pattern in $wanted; do
        grep -Eq -- "$pattern" <<<"$listing" || fail "$name lacks $pattern:"$'\n'"$listing"
      done
      for pattern in $unwanted; do
        ! grep -Eq -- "$pattern" <<<"$listing" || fail "$name holds $pattern:"$'\n'"$listing"
      done
      deps=$(dpkg-deb -f "$deb" Depends)
      if [[ $depends == yes && $deps != *"$exact"* ]]; then
        fail "$name depends on '$deps', not on $exact"
      fi
      # The shared library's own dependencies come from dpkg-shlibdeps.
      if [[ $name == "$lib_package" && $deps != *libc6* ]]; then
        fail "$name depends on '$deps', without libc6"
      fi
      if [[ $name != xantnlm-etcd && $deps == *grpc* ]]; then
        fail "$name depends on '$deps': gRPC belongs to xantnlm-etcd alone"
      fi
      if [[ $name == xantnlm-etcd && $deps != *grpc* ]]; then
        fail "$name depends on '$deps', without gRPC"
      fi
      grep -Ev '/$' <<<"$listing" | sed 's/ -> .*//' >>"$all_files"
    done
    # dpkg refuses to install two packages that hold one file.
    shared=$(sort "$all_files" | uniq -d)
    [[ -z "$shared" ]] || fail "files in two packages: $shared"

    # The library's package: the tmpfiles entry applied at install, and
    # no maintainer script that would keep it in state "rc" after a removal
    # (the ldconfig run is dpkg's trigger).
    control=$scratch/control
    dpkg-deb -e "$lib_deb" "$control"
    grep -q 'systemd-tmpfiles.*--create xantnlm\.conf' "$control/postinst" ||
      fail "$lib_package's postinst does not apply the tmpfiles entry"
    [[ ! -e "$control/postrm" ]] || fail "$lib_package has a postrm: $(cat "$control/postrm")"
    grep -q 'ldconfig' "$control/triggers" || fail "$lib_package has no ldconfig trigger"
    [[ -e "$control/symbols" ]] || fail "$lib_package has no symbols file"

    for deb in "$packages"/*.deb; do
      dpkg -x "$deb" "$scratch/root"
    done
    root=$scratch/root/usr
    examples=$root/share/doc/libxantnlm-dev/examples
    # The pkg-config file of a package names /usr as it is: pkg-config finds
    # the unpacked copy through its system root.
    export PKG_CONFIG_SYSROOT_DIR=$scratch/root
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac

# ---- What is installed ------------------------------------------------------

pc=$(find "$root" -name xantnlm.pc -path '*/pkgconfig/*' | head -n1)
[[ -n "$pc" ]] || fail "no xantnlm.pc under $root"
libdir=$(dirname "$(dirname "$pc")")
for file in "$root/include/XantNLM.h" "$root/include/XantHost.h" "$libdir/libxantnlm.so.1" \
            "$libdir/cmake/XantNLM/XantNLMConfig.cmake" \
            "$examples/xant_example.c"; do
  [[ -e "$file" ]] || fail "$file is not installed"
done
if [[ $has_etcd == yes ]]; then
  [[ -e "$libdir/xantnlm/libxantnlm-etcd.so" ]] || fail "the etcd back end's module is not installed"
fi
if [[ $has_manuals == yes ]]; then
  [[ -e "$root/share/man/man3/libxantnlm.3.gz" ]] || fail "libxantnlm(3) is not installed"
  [[ -e "$root/share/man/man1/xantctl.1.gz" ]] || fail "xantctl(1) is not installed"
  [[ -e "$root/share/bash-completion/completions/xantctl" ]] || fail "no completion for xantctl"
fi

# pkg-config sees only this installation's file, and its paths lie under it.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
export PKG_CONFIG_PATH=
includedir=$(pkg-config --variable=includedir xantnlm)
[[ $(cd "$includedir" && pwd -P) == $(cd "$root/include" && pwd -P) ]] ||
  fail "pkg-config gives the headers at $includedir, not under $root"
[[ $(pkg-config --modversion xantnlm) == "$version" ]] || fail "pkg-config gives another version"

# The installed tool runs from a prefix of its own without LD_LIBRARY_PATH,
# on the library beside it.
if [[ $mode == prefix && -x "$root/bin/xantctl" ]]; then
  loaded=$(env -u LD_LIBRARY_PATH ldd "$root/bin/xantctl" | awk '/libxantnlm\.so/ { print $3 }')
  [[ $(realpath "$loaded") == $(realpath "$libdir/libxantnlm.so.1") ]] ||
    fail "the installed xantctl loads '$loaded', not $libdir/libxantnlm.so.1"
  env -u LD_LIBRARY_PATH "$root/bin/xantctl" --version >"$scratch/version.out" 2>&1 ||
    { cat "$scratch/version.out"; fail "the installed xantctl does not run"; }
fi

# ---- The example, built against the installation ----------------------------

run_example() {
  local program=$1 how=$2
  # The program loads the installed library, not the build tree's.
  local loaded
  loaded=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '/libxantnlm\.so/ { print $3 }')
  [[ $(realpath "$loaded") == $(realpath "$libdir/libxantnlm.so.1") ]] ||
    fail "$how: the program loads '$loaded', not $libdir/libxantnlm.so.1"
  LD_LIBRARY_PATH=$libdir "$program" >"$scratch/$how.out" 2>&1 ||
    { cat "$scratch/$how.out"; fail "$how: the example failed"; }
  grep -q "Every step went as expected" "$scratch/$how.out" ||
    { cat "$scratch/$how.out"; fail "$how: the example did not finish"; }
}

mkdir -p "$scratch/with-pkg-config"
(cd "$scratch/with-pkg-config" &&
  make -s -f "$examples/Makefile" CC="$CC" CFLAGS="-O2 -Wall -Wextra -Werror") \
  >"$scratch/pkg-config-build.log" 2>&1 ||
  { cat "$scratch/pkg-config-build.log"; fail "building the example with pkg-config"; }
run_example "$scratch/with-pkg-config/xant_example" pkg-config

# Only this installation may be found: no system or user package folders.
"$CMAKE" -S "$examples" -B "$scratch/with-cmake" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_PREFIX_PATH="$root" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS=-Werror \
  >"$scratch/cmake-build.log" 2>&1 &&
  "$CMAKE" --build "$scratch/with-cmake" >>"$scratch/cmake-build.log" 2>&1 ||
  { cat "$scratch/cmake-build.log"; fail "building the example with CMake"; }
found=$(sed -n 's/^XantNLM_DIR:PATH=//p' "$scratch/with-cmake/CMakeCache.txt")
[[ $(realpath "$found") == $(realpath "$libdir/cmake/XantNLM") ]] ||
  fail "CMake found XantNLM in $found, not in $libdir/cmake/XantNLM"
run_example "$scratch/with-cmake/xant_example" cmake

# ---- The etcd back end's module, found by the installed library -------------

# The installed tool on the installed library asks for the etcd back end: the
# library must load the installed module (from its own folder's xantnlm/,
# wherever the installation lies), which then reports that no member answers
# (nothing listens on port 1), not that the back end is missing.
if [[ $has_etcd == yes && -x "$root/bin/xantctl" ]]; then
  cat >"$scratch/etcd.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>DB_Backend</key><string>etcd</string>
<key>DB_Endpoints</key><string>http://127.0.0.1:1</string>
<key>DB_LeaseSeconds</key><integer>2</integer>
</dict></plist>
PLIST
  ! LD_LIBRARY_PATH=$libdir "$root/bin/xantctl" status --prefs "$scratch/etcd.plist" \
    >"$scratch/etcd.out" 2>&1 || { cat "$scratch/etcd.out"; fail "xantctl status reached no etcd"; }
  grep -q "did not start" "$scratch/etcd.out" ||
    { cat "$scratch/etcd.out"; fail "the installed library did not load its etcd module"; }
fi

echo "$mode: installed under $root; the example built with pkg-config and with CMake, and ran"
[[ -n "${KEEP_SCRATCH:-}" ]] || rm -rf "$scratch"
