#!/usr/bin/env bash
# zarnboard at the scale of a chain of 10,000 sites with 6 signs each: sign-in
# to a full GET /api/signs, memory per signed-in user, the page's first full
# render, its renderer's memory after scrolling through every site, and a
# change's lag to the page (idle and under 2,000 changes a second), each beside
# its baseline.   bench/board.sh   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
(cd bench/board-render && npm ci --no-audit --no-fund --loglevel=error)
export BALO_BIN_DIR=$PWD/build/bin
build/bin/bench_board "$PWD/bench/board-render/render.mjs"
