#!/usr/bin/env bash
# Frames per second of the whole encoder against a plain ffmpeg VP9 encode
# (libvpx-vp9, realtime) of the same PNG frames, measured in one run.
# Usage: bench/end_to_end_fps.sh [FRAMES] [SIZE...]   (build first: scripts/build.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-300}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(640x480 1280x720 1920x1080)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { # command...: wall seconds of the command
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

printf '%-10s %8s %10s %10s %12s %8s\n' size frames encoder_s ffmpeg_s encoder_fps ratio
for size in "${sizes[@]}"; do
  ffmpeg -v error -f lavfi -i "testsrc=size=$size:rate=30" -frames:v "$frames" -c:v png -f image2pipe - > "$work/in.png"
  enc=$(seconds sh -c "build/bin/encoder < '$work/in.png' > '$work/out.webm'")
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.webm")
  ref=$(seconds sh -c "ffmpeg -v error -f image2pipe -c:v png -i '$work/in.png' -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -f webm -y '$work/ref.webm'")
  printf '%-10s %8s %10.2f %10.2f %12.1f %8.2f\n' "$size" "$got/$frames" "$enc" "$ref" \
    "$(awk -v f="$frames" -v e="$enc" 'BEGIN { print f / e }')" "$(awk -v r="$ref" -v e="$enc" 'BEGIN { print r / e }')"
done
echo "ratio = ffmpeg time / encoder time (above 1: the encoder is faster)"
