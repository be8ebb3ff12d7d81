#!/usr/bin/env bash
# Installs what is missing, builds the program (with the files it keeps
# beside itself, not the tests or benchmarks) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One compiler cache for every clone of the tree.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
bash scripts/build.sh talvex
exec build/bin/talvex "$@"
