#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again; never asks questions.
set -euo pipefail

packages=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libasio-dev libspdlog-dev libfmt-dev
  libjpeg62-turbo-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The camera on aravis: the library (its pkg-config file names libusb and zlib), its
  # camera emulator and test tool, and what puts each of its tests in a network
  # namespace of its own.
  libaravis-dev aravis-tools libusb-1.0-0-dev zlib1g-dev libxml2-dev iproute2 util-linux
  # The yardstick of the image conversion benchmarks (only the benchmarks link it).
  libopencv-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
