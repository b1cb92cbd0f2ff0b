#!/usr/bin/env bash
# The highest paced rate at which a live source keeps every frame in real
# time: bar-coded frames fed at a steady RATE; a rate passes when the video
# holds every frame in order and the encoder ends within 1.5 s of the feed's
# own time (so it did not fall behind; the browser's launch, which comes
# first, takes about a second of that).
# Usage: bench/live_rate.sh [SIZE:RATE,RATE,...]...   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
specs=("$@")
[ ${#specs[@]} -gt 0 ] || specs=(640x480:60,90,120,150,180 1280x720:30,60,90,120 1920x1080:30,45,60,75)
bin=build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=300

printf '%-10s %6s %6s %8s %8s  %s\n' size rate exact feed_s wall_s verdict
for spec in "${specs[@]}"; do
  size=${spec%%:*}
  $bin/barcode_frames make "$work/in.png" "$frames" "$size"
  best=0
  for rate in $(echo "${spec#*:}" | tr ',' ' '); do
    feed=$(awk -v f="$frames" -v r="$rate" 'BEGIN { printf "%.2f", f / r }')
    # Timed inside the lock, so that waiting for it is not counted.
    flock /tmp/encoder-browser.lock /usr/bin/time -f "%e" -o "$work/wall" \
      sh -c "$bin/frame_feeder '$work/in.png' $rate | $bin/encoder > '$work/out.webm' 2> '$work/err.txt'"
    wall=$(cat "$work/wall")
    exact=no
    $bin/barcode_frames check "$work/out.webm" "$frames" > /dev/null && [ ! -s "$work/err.txt" ] && exact=yes
    # The browser's launch comes before the first frame is taken, so allow
    # for it on top of the feed time.
    verdict=behind
    if [ $exact = yes ] && awk -v w="$wall" -v f="$feed" 'BEGIN { exit !(w <= f + 1.5) }'; then
      verdict=kept
      best=$rate
    fi
    printf '%-10s %6s %6s %8s %8s  %s\n' "$size" "$rate" "$exact" "$feed" "$wall" "$verdict"
  done
  echo "$size: highest rate kept in real time: $best frames/s"
done
