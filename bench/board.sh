#!/usr/bin/env bash
# zarnboard at the scale of a chain of 10,000 sites with 6 signs each: sign-in
# to a full GET /api/signs, memory per signed-in user, the page's first full
# render, its renderer's memory after scrolling through every site, and a
# change's lag to the page (idle and under 2,000 changes a second), each beside
# its baseline; then its history store at the same size (bench/history.cpp).
#   bench/board.sh   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
(cd bench/board-render && npm ci --no-audit --no-fund --loglevel=error)
export BALO_BIN_DIR=$PWD/build/bin
# The boards keep their default history here, not in the user's own state directory.
XDG_STATE_HOME=$(mktemp -d)
export XDG_STATE_HOME
trap 'rm -rf "$XDG_STATE_HOME"' EXIT
build/bin/bench_board "$PWD/bench/board-render/render.mjs"
# The history store at 10,000 sites with 6 signs each, into SQLite and PostgreSQL.
build/bin/bench_history
