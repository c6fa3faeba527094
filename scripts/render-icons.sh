#!/bin/sh
# Renders every raster icon from the vector sources in icons/:
#   icon.svg     full-bleed square: dist/icon.png, and as a rounded tile the
#                bundle icons of 48 px and up;
#   icon-32.svg  the same motif redrawn for 32 px and below.
# Run it after changing either SVG and commit what it writes. Output is
# byte-for-byte reproducible (no timestamps), so an unchanged drawing leaves
# git clean.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
icons=$root/icons
dist=$root/dist
# Named by path: a stand-in for ImageMagick may come first on PATH.
convert=/usr/bin/convert

for tool in rsvg-convert png2icns "$convert"; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "render-icons: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Drops ImageMagick's date chunks and other metadata so reruns are identical.
normalise() {  # <in.png> <PNG24|PNG32> <out.png>
  "$convert" "$1" -strip -define png:exclude-chunks=date,time,tIME "$2:$3"
}

# Desktop environments show bundle icons as they are, so those get the rounded
# tile; the corner radius matches icon-32.svg (7/32 of the side).
sed 's/<rect id="background" /<rect id="background" rx="112" /' "$icons/icon.svg" >"$tmp/tile.svg"
grep -q 'rx="112"' "$tmp/tile.svg" || {
  echo 'render-icons: icon.svg has no <rect id="background" ...> to round' >&2
  exit 1
}

tile() {  # <size>: rounded tile, RGBA
  rsvg-convert -w "$1" -h "$1" "$tmp/tile.svg" -o "$tmp/raw-$1.png"
  normalise "$tmp/raw-$1.png" PNG32 "$tmp/tile-$1.png"
}
small() {  # <size>: the small drawing, RGBA
  rsvg-convert -w "$1" -h "$1" "$icons/icon-32.svg" -o "$tmp/raw-$1.png"
  normalise "$tmp/raw-$1.png" PNG32 "$tmp/tile-$1.png"
}

small 16
small 32
for s in 48 64 128 256 512; do tile "$s"; done

# The start page's icon: full square, 8-bit RGB without alpha.
rsvg-convert -w 512 -h 512 "$icons/icon.svg" -o "$tmp/full.png"
"$convert" "$tmp/full.png" -background '#191d13' -alpha remove -alpha off \
  -strip -define png:exclude-chunks=date,time,tIME -interlace none "PNG24:$dist/icon.png"

cp "$tmp/tile-32.png" "$icons/32x32.png"
cp "$tmp/tile-128.png" "$icons/128x128.png"
cp "$tmp/tile-256.png" "$icons/128x128@2x.png"

png2icns "$tmp/icon.icns" "$tmp/tile-16.png" "$tmp/tile-32.png" "$tmp/tile-48.png" \
  "$tmp/tile-128.png" "$tmp/tile-256.png" "$tmp/tile-512.png" >/dev/null
mv "$tmp/icon.icns" "$icons/icon.icns"

"$convert" "$tmp/tile-16.png" "$tmp/tile-32.png" "$tmp/tile-48.png" "$tmp/tile-64.png" \
  "$tmp/tile-128.png" "$tmp/tile-256.png" "$icons/icon.ico"

echo "render-icons: wrote dist/icon.png and icons/{32x32,128x128,128x128@2x}.png, icon.icns, icon.ico"
