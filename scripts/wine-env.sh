# Sourced with a prefix argument: sets WINE (the loader for the prefix's
# architecture), WINESERVER, WINEPREFIX, WINEARCH and a quiet WINEDEBUG.
# A prefix keeps the architecture it was made with (Wine records it in
# system.reg); a new one is made 64-bit, or 32-bit when WINEARCH=win32 is
# given (wine-prefix.sh). Debian's wine64 and wine32 packages keep their
# loaders out of PATH, in /usr/lib/wine.
prefix=$1
arch=${WINEARCH:-win64}
if [ -f "$prefix/system.reg" ]; then
  if grep -q '^#arch=win32' "$prefix/system.reg"; then arch=win32; else arch=win64; fi
fi
if [ "$arch" = win32 ]; then
  WINE=/usr/lib/wine/wine
  [ -x "$WINE" ] || WINE=$(command -v wine || true)
  package=wine32
else
  WINE=$(command -v wine64 || true)
  [ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
  [ -n "$WINE" ] || WINE=$(command -v wine || true)
  package=wine64
fi
if [ -z "$WINE" ] || [ ! -x "$WINE" ]; then
  echo "Wine ($arch) not found: install it (apt-get install $package) or run scripts/windows.sh" >&2
  exit 1
fi
WINESERVER=$(dirname "$WINE")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
export WINE WINESERVER WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=${WINEDEBUG:--all}
# No display: the prefix uses Wine's null graphics driver.
unset DISPLAY WAYLAND_DISPLAY
