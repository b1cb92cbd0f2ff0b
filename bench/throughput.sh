#!/usr/bin/env bash
# Throughput of the whole encoder against a plain ffmpeg VP9 realtime encode
# of the same PNG frames, in the same run, one table per input.
# Usage: bench/throughput.sh [INPUT...]   (build first: scripts/build.sh build)
# Inputs: ts640 ts720 ts1080 (300 test-pattern frames), noise640 noise720
# noise1080 (60 frames of noise that no compressor shrinks); long640 (3000
# test-pattern frames: the encoder's memory stays flat); default all but
# long640.
# The encoder runs against a browser started here, through
# OSKEL_BROWSER_WS_URL, so that its own CPU and peak RSS leave the browser
# out; the browser's CPU is measured over its whole process tree. Takes the
# browser lock for each measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
inputs=("$@")
[ ${#inputs[@]} -gt 0 ] || inputs=(ts640 ts720 ts1080 noise640 noise720 noise1080)
bin=build/bin
lock=/tmp/encoder-browser.lock

work=$(mktemp -d)
. bench/browser.sh
trap 'stop_browser; rm -rf "$work"' EXIT

# CPU seconds of every process in the browser's session, those that ended
# included (their parents have reaped them into their own children's time).
browser_cpu() {
  local pid stats=()
  for pid in $(ps -o pid= -s "$browser_pid" 2>/dev/null); do
    [ -r "/proc/$pid/stat" ] && stats+=("/proc/$pid/stat")
  done
  # utime stime cutime cstime, counted after the command name, which may
  # hold blanks.
  # A process may end between the listing and the reading.
  { cat "${stats[@]}" 2>/dev/null || true; } | sed 's/.*) //' |
    awk -v hz="$(getconf CLK_TCK)" '{ t += $12 + $13 + $14 + $15 } END { printf "%.2f", t / hz }'
}

frames_in() { ffprobe -v error -f png_pipe -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
frames_out() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }

make_input() { # name -> path of its frames
  local name=$1 out=$work/$1.png size count
  case $name in
    ts640|noise640|long640) size=640x480 ;;
    ts720|noise720) size=1280x720 ;;
    ts1080|noise1080) size=1920x1080 ;;
    *) echo "unknown input $name" >&2; exit 2 ;;
  esac
  count=300
  [ "$name" = long640 ] && count=3000
  if [[ $name != noise* ]]; then
    ffmpeg -v error -nostdin -f lavfi -i "testsrc=size=$size:rate=30" -frames:v $count -c:v png -f image2pipe -y "$out"
  else
    ffmpeg -v error -nostdin -f rawvideo -pixel_format rgb24 -video_size "$size" -i /dev/urandom -frames:v 60 \
      -c:v png -f image2pipe -y "$out"
  fi
  echo "$out"
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo); $(date -u +%Y-%m-%d)"
for name in "${inputs[@]}"; do
  input=$(make_input "$name")
  count=$(frames_in "$input")
  start_browser
  # One short recording first, so that the browser's own start-up (its GPU
  # and renderer processes, the media stack) is not counted against the row.
  head -c 200000 "$input" | OSKEL_BROWSER_WS_URL=$endpoint $bin/encoder > /dev/null 2>&1 || true
  load=$(cut -d' ' -f1 /proc/loadavg)
  # Both measurements under one hold of the lock, back to back.
  exec 9>"$lock"
  flock 9
  cpu_before=$(browser_cpu)
  status=0
  OSKEL_BROWSER_WS_URL=$endpoint /usr/bin/time -f "%e %U %S %M" -o "$work/enc.time" \
    $bin/encoder < "$input" > "$work/out.webm" 2> "$work/enc.err" || status=$?
  if [ "$status" -ne 0 ]; then
    flock -u 9
    stop_browser
    echo
    echo "== $name: the encoder ended with status $status: $(head -c 500 "$work/enc.err")"
    continue
  fi
  cpu_after=$(browser_cpu)
  # Debian's ffmpeg 5.1 aborts in libvpx on some noise inputs; the row then
  # says so instead of ending the benchmark.
  /usr/bin/time -f "%e %U %S %M" -o "$work/ref.time" ffmpeg -v error -nostdin -f image2pipe -c:v png \
    -i "$input" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -f webm - < /dev/null > "$work/ref.webm" 2>/dev/null ||
    echo "0 0 0 0" > "$work/ref.time"
  flock -u 9
  read -r enc_wall enc_user enc_sys enc_rss < "$work/enc.time"
  read -r ref_wall ref_user ref_sys _ < "$work/ref.time"
  stop_browser
  got=$(frames_out "$work/out.webm")
  largest=$(ffprobe -v error -f png_pipe -show_entries packet=size -of csv=p=0 "$input" | sort -n | tail -1)
  echo
  echo "== $name: $(du -h "$input" | cut -f1) of PNG, largest frame $((largest / 1024)) KiB; load before: $load"
  awk -v fin="$count" -v fout="$got" -v ew="$enc_wall" -v eu="$enc_user" -v es="$enc_sys" -v er="$enc_rss" \
      -v rw="$ref_wall" -v ru="$ref_user" -v rs="$ref_sys" -v b0="$cpu_before" -v b1="$cpu_after" \
      -v largest="$largest" -v err="$(wc -c < "$work/enc.err")" 'BEGIN {
    printf "%-34s %12s %12s\n", "", "encoder", "ffmpeg"
    printf "%-34s %12s %12s\n", "frames in / out", fin "/" fout, (rw > 0 ? fin "/" fin : "failed")
    printf "%-34s %12.2f %12.2f\n", "wall s", ew, rw
    printf "%-34s %12.1f %12.1f\n", "frames per second", fout / ew, (rw > 0 ? fin / rw : 0)
    if (rw > 0) printf "%-34s %12.2f\n", "wall ratio (encoder / ffmpeg)", ew / rw
    printf "%-34s %12.2f %12.2f\n", "own CPU s", eu + es, ru + rs
    printf "%-34s %12.2f\n", "own CPU ms per frame", (eu + es) * 1000 / fin
    printf "%-34s %11.1f%%\n", "own CPU share of wall per frame", (eu + es) * 100 / ew
    printf "%-34s %12.1f\n", "own peak RSS MB", er / 1024
    printf "%-34s %12.1f\n", "RSS bound MB (64 + 16 largest)", 64 + 16 * largest / 1048576
    printf "%-34s %12.2f\n", "browser CPU s", b1 - b0
    printf "%-34s %12d\n", "log bytes on standard error", err
  }'
done

# Where a noise frame's time goes: the same request sizes (the base64 of a
# 0.9, 2.7 and 6.1 MB PNG is about 1, 4 and 8 MiB) sent to a no-op page
# function, with and without compression. The uncompressed round trip is the
# wire and the browser's parse and hand-over; the difference is the
# browser's inflate. Decoding, drawing and encoding overlap with the next
# request; what of them is not hidden is the row's wall per frame less the
# compressed round trip.
if printf '%s\n' "${inputs[@]}" | grep -q '^noise'; then
  echo
  echo "== frame call round trips to a no-op page function (ms per call)"
  flock "$lock" $bin/cdp_client_perftest --benchmark_filter='BM_RoundTripBrowser/MiB:(1|4|8)/' 2>/dev/null \
    | awk '/^BM_RoundTripBrowser/ { printf "%-45s %10s ms\n", $1, $2 }'
fi
