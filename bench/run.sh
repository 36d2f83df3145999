#!/usr/bin/env bash
# Builds the benchmark media and runs every benchmark; run after ./dev.sh test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)" --target engine_bench bench_media fixtures ponyaponya >/dev/null
build/bench/engine_bench
bash bench/idle_cpu.sh build/ponyaponya
