#!/usr/bin/env bash
# Encodes a sample video end to end: installs what is missing, builds, makes
# 150 test-pattern PNG frames with ffmpeg, pipes them through the encoder into
# demo.webm and shows what ffprobe reads in it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build

frames=${DEMO_FRAMES:-150}
size=${DEMO_SIZE:-640x480}
echo "encoding $frames frames of $size into demo.webm" >&2
ffmpeg -v error -f lavfi -i "testsrc=size=$size:rate=30" -frames:v "$frames" -c:v png -f image2pipe - \
  | build/bin/encoder > demo.webm

ls -l demo.webm
ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 demo.webm
