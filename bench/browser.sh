# Sourced by the benchmark scripts: a browser of their own, started outside
# the encoder, in a session of its own so that one kill takes its helpers.
# Needs $work (a scratch directory); sets $browser_pid and $endpoint.
browser_pid=

stop_browser() {
  if [ -n "$browser_pid" ]; then
    kill -9 -- "-$browser_pid" 2>/dev/null || true
    wait "$browser_pid" 2>/dev/null || true
    browser_pid=
  fi
}

start_browser() {
  local profile=$work/profile sandbox=
  rm -rf "$profile"
  mkdir -p "$profile"
  [ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
  setsid /usr/lib/chromium/chromium --headless=new --remote-debugging-port=0 --user-data-dir="$profile" \
    --no-first-run --no-default-browser-check $sandbox </dev/null >/dev/null 2>&1 &
  browser_pid=$!
  for _ in $(seq 100); do
    sleep 0.1
    if [ -s "$profile/DevToolsActivePort" ] && [ "$(wc -l < "$profile/DevToolsActivePort")" -ge 1 ]; then
      endpoint="ws://127.0.0.1:$(head -1 "$profile/DevToolsActivePort")$(tail -1 "$profile/DevToolsActivePort")"
      return 0
    fi
  done
  echo "browser did not start" >&2
  exit 1
}
