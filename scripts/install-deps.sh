#!/usr/bin/env bash
# Installs the Debian packages that building and testing the library needs,
# only those that are missing. Fast and quiet when everything is present.
set -euo pipefail

packages=(
  cmake
  g++
  make
  pkg-config
  # The Debian packages (make deb: dpkg-buildpackage and debhelper from
  # debian/) and their check in make test (lintian).
  dpkg-dev
  debhelper
  file
  lintian
  libplist-dev
  libgtest-dev
  libbenchmark-dev
  libcli11-dev
  clang
  # make format-check (in make test): the sources as .clang-format has them.
  clang-format
  libsmartcols-dev
  nlohmann-json3-dev
  scdoc
  # scripts/include-graph.py, the check of the folder graph that ctest runs.
  python3
  # The etcd back end (gRPC client, generated at build time) and the etcd
  # members its tests start.
  libgrpc++-dev
  libprotobuf-dev
  protobuf-compiler
  protobuf-compiler-grpc
  etcd-server
  etcd-client
  # make bench-plot draws bench/scaling.svg; -nox is gnuplot without the
  # X11 and Qt terminals, which an SVG needs none of.
  gnuplot-nox
  # The Python module: its package's build (dh_python3, through
  # dh-sequence-python3) and its tests (python3 -m pytest in ctest).
  dh-python
  python3
  python3-pytest
  # The partition tests of the etcd back end cut members and clients apart
  # with nft rules on loopback.
  nftables
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "install-deps: not root and no sudo; install these packages: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
