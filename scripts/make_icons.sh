#!/usr/bin/env bash
# Regenerates web/icons/{blue,dark}/{svg,png}, web/icon.png and web/contact-qr.png (needs node and
# rsvg-convert from librsvg2-bin). Commit the results.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
node "$here/scripts/make_icons.mjs"
