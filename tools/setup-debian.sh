#!/usr/bin/env bash
# Installs the packages the build, the tests, the benchmarks and the fuzzers need
# (Qt 6 with its platform plugins for the dialog, FFmpeg's libraries for decoding, Xvfb and Chromium for
# screenshots and the HTML report's browser tests, with chromedriver, Selenium and OpenCV for
# Python for the one that plays the report's videos, Slurm and munge for the
# test of the cluster front on a single-node Slurm).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  libopencv-dev opencv-doc \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  clang libclang-rt-14-dev llvm \
  binutils time \
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev xvfb xauth x11-utils imagemagick \
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev \
  nlohmann-json3-dev libxxhash-dev chromium fonts-dejavu-core clang-format clang-tidy doxygen \
  chromium-driver python3-selenium python3-opencv \
  slurm-wlm munge >/dev/null
# The package's desktop entry and shell completion are checked with these.
$SUDO apt-get install -y -qq --no-install-recommends bash-completion desktop-file-utils >/dev/null
