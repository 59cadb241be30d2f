#!/usr/bin/env bash
# Renders the menu icon balo.svg into the hicolor sizes that are kept in the
# repository beside it, so that building needs no SVG renderer. Run it after
# changing balo.svg (needs rsvg-convert, Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" balo.svg --output "hicolor/${size}x${size}/apps/balo.png"
done
