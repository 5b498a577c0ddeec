#!/usr/bin/env bash
# Builds the Debian package of the build with CPack into WORK_DIR and checks
# what it holds: the library with its soname link, the header, the CMake and
# pkg-config files, both programs, their man pages, the desktop entry, the
# icons and the shell completion under /usr, and
# dependencies found from the shared libraries it links.
# Usage: debian_package_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log"
deb=$(find "$work" -maxdepth 1 -name 'zeb062_*.deb' | head -n 1)
[ -n "$deb" ] || { echo "no package made"; cat "$work/cpack.log"; exit 1; }
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/avi2zeb ./usr/bin/AVI_2_ZEB ./usr/include/zeb062/AssociativeMemory.h \
         ./usr/lib/libzeb062.so.1 ./usr/lib/libzeb062.so ./usr/lib/cmake/zeb062/zeb062Config.cmake \
         ./usr/lib/pkgconfig/zeb062.pc ./usr/share/man/man1/avi2zeb.1 \
         ./usr/share/man/man1/AVI_2_ZEB.1 ./usr/share/applications/AVI_2_ZEB.desktop \
         ./usr/share/icons/hicolor/48x48/apps/avi2zeb.png \
         ./usr/share/icons/hicolor/256x256/apps/avi2zeb.png \
         ./usr/share/bash-completion/completions/avi2zeb; do
  grep -qxF "$f" <<<"$contents" || { echo "missing in the package: $f"; exit 1; }
done

# The desktop entry is valid, starts the installed program and names the
# installed icon; the icons are PNGs of their sizes.
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/AVI_2_ZEB.desktop" ||
  { echo "the desktop entry is not valid"; exit 1; }
grep -qx 'Exec=AVI_2_ZEB %f' "$work/root/usr/share/applications/AVI_2_ZEB.desktop" || { echo "Exec?"; exit 1; }
grep -qx 'Icon=avi2zeb' "$work/root/usr/share/applications/AVI_2_ZEB.desktop" || { echo "Icon?"; exit 1; }
for size in 48 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/avi2zeb.png" |
    grep -q "PNG image data, $size x $size" || { echo "the ${size}px icon is not a ${size}px PNG"; exit 1; }
done
man -l "$work/root/usr/share/man/man1/AVI_2_ZEB.1" >/dev/null 2>&1 ||
  { echo "the dialog's man page does not format"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libopencv-core libopencv-imgproc libqt6widgets6 libavcodec libavformat libswscale; do
  grep -q "$d" <<<"$depends" || { echo "no dependency on $d"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = zeb062 ]
