#!/usr/bin/env bash
# Runs the encoder many times on frames that carry their index as a bar code
# and checks, by content, that every frame is in the video in order.
# Usage: bench/exactness_sweep.sh [RUNS] [CASE...]   (build first: scripts/build.sh build)
# Cases: ts640 ts720 ts1080 (300 test-pattern frames fed as fast as taken),
# mixed (300 frames of three sizes), attached (300 frames at 640x480 into a
# browser that is already running), few (1 to 5 frames, in turn), alpha (300
# frames at 640x480 with an alpha channel, recorded with an alpha plane).
# Each run takes the browser lock on its own, so other browser runs can go
# between them.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(ts640 ts720 ts1080 mixed attached few alpha)
bin=build/bin
lock=/tmp/encoder-browser.lock

work=$(mktemp -d)
. bench/browser.sh
trap 'stop_browser; rm -rf "$work"' EXIT

make_input() { # case -> sets $input and $count
  pattern=testsrc
  case $1 in
    ts640|attached) input=$work/ts640.png count=300 size=640x480 ;;
    ts720) input=$work/ts720.png count=300 size=1280x720 ;;
    ts1080) input=$work/ts1080.png count=300 size=1920x1080 ;;
    mixed) input=$work/mixed.png count=300 size=640x480,320x240,1280x720,1920x1080 ;;
    few) input=$work/few.png count=5 size=640x480 ;;
    alpha) input=$work/alpha.png count=300 size=640x480 pattern=testsrc-alpha ;;
  esac
  [ -f "$input" ] || $bin/barcode_frames make "$input" "$count" "$size" "$pattern"
}

printf '%-9s %5s %5s %8s  %s\n' case runs exact mean_s failures
for c in "${cases[@]}"; do
  make_input "$c"
  env=()
  if [ "$c" = attached ]; then
    start_browser
    env=(OSKEL_BROWSER_WS_URL="$endpoint")
  fi
  exact=0 total=0 failures=""
  for run in $(seq "$runs"); do
    n=$count
    feed=$input
    if [ "$c" = few ]; then
      # 1 to 5 frames, in turn: the first n frames of the five.
      n=$(( (run - 1) % 5 + 1 ))
      feed=$work/few_$n.png
      [ -f "$feed" ] || $bin/barcode_frames make "$feed" "$n" 640x480
    fi
    start=$(date +%s.%N)
    flock "$lock" env "${env[@]}" sh -c "$bin/frame_feeder '$feed' 0 | $bin/encoder > '$work/out.webm' 2> '$work/err.txt'"
    end=$(date +%s.%N)
    total=$(awk -v t="$total" -v a="$start" -v b="$end" 'BEGIN { print t + b - a }')
    if verdict=$($bin/barcode_frames check "$work/out.webm" "$n") && [ ! -s "$work/err.txt" ]; then
      exact=$((exact + 1))
    else
      failures+=" run $run: ${verdict} $(head -c 200 "$work/err.txt" | tr '\n' ' ');"
    fi
  done
  printf '%-9s %5d %5d %8.2f  %s\n' "$c" "$runs" "$exact" "$(awk -v t="$total" -v r="$runs" 'BEGIN { print t / r }')" "${failures:-none}"
  stop_browser
done
