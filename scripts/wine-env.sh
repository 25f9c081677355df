# Sourced with a prefix argument: sets WINE (the 64-bit loader), WINESERVER,
# WINEPREFIX and a quiet WINEDEBUG. Debian's wine64 package keeps its loader
# out of PATH, in /usr/lib/wine.
prefix=$1
WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || WINE=$(command -v wine || true)
if [ -z "$WINE" ]; then
  echo "Wine not found: install it (apt-get install wine64) or run scripts/windows.sh" >&2
  exit 1
fi
WINESERVER=$(dirname "$WINE")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
export WINE WINESERVER WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
# No display: the prefix uses Wine's null graphics driver.
unset DISPLAY WAYLAND_DISPLAY
