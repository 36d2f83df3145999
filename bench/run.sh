#!/usr/bin/env bash
# Builds the benchmark media and runs every benchmark; run after ./dev.sh test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)" --target engine_bench quality_bench bench_media fixtures ponyaponya loop_probe >/dev/null
build/bench/engine_bench
bash bench/sound_bench.sh build/tests/loop_probe build/bench/media
bash bench/stall_bench.sh build/ponyaponya build/tests/loop_probe build/bench/media
bash bench/quality_bench.sh build/bench/quality_bench
bash bench/program_bench.sh build/ponyaponya build/tests/loop_probe build/bench/media/music30.wav
