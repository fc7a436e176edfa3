#!/usr/bin/env bash
# Measures desktop mode under Xvfb: the time from start to the main window's page loaded
# (median of N runs) and the resident memory of the whole process tree (the executable and the
# web view's helper processes) a few seconds after the home view loaded.
#
#   bench/desktop/measure_start.sh [path/to/velmora] [runs]
#
# Run it under a display: xvfb-run -a -s "-screen 0 1920x1080x24" bench/desktop/measure_start.sh
# Use a release build for figures (the sanitizer build is several times slower).
set -euo pipefail
exe="${1:-build/release/cmd/velmora/velmora}"
runs="${2:-5}"
[ -n "${DISPLAY:-}" ] || { echo "measure_start: needs DISPLAY (run under xvfb-run -a)" >&2; exit 2; }
exe="$(realpath "$exe")"

# Proportional set size (shared pages split between the processes that map them, so the
# libraries the web view's processes share are counted once), summed over a process and all its
# descendants; the plain resident sizes are summed too for comparison.
tree_kb() {  # $1 pid, $2 Pss or Rss
  local total=0 pids=("$1") p kids
  while [ ${#pids[@]} -gt 0 ]; do
    p="${pids[0]}"; pids=("${pids[@]:1}")
    if [ -r "/proc/$p/smaps_rollup" ]; then
      total=$((total + $(awk -v k="$2:" '$1 == k {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
    fi
    kids="$(cat /proc/"$p"/task/*/children 2>/dev/null || true)"
    for k in $kids; do pids+=("$k"); done
  done
  echo "$total"
}

tree_list() {  # "name PSS-MiB" for a process and its descendants
  local pids=("$1") p kids out=""
  while [ ${#pids[@]} -gt 0 ]; do
    p="${pids[0]}"; pids=("${pids[@]:1}")
    if [ -r "/proc/$p/smaps_rollup" ]; then
      out+="$(cat /proc/"$p"/comm) $(( $(awk '$1 == "Pss:" {print $2}' /proc/"$p"/smaps_rollup) / 1024 ))MiB; "
    fi
    kids="$(cat /proc/"$p"/task/*/children 2>/dev/null || true)"
    for k in $kids; do pids+=("$k"); done
  done
  echo "$out"
}

times=()
pss=0
rss=0
procs=0
for i in $(seq "$runs"); do
  work="$(mktemp -d)"
  mkdir -m 700 "$work/run"
  log="$work/out.log"
  start=$(date +%s%N)
  env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" HOME="$work" VELMORA_HOME="$work/home" VELMORA_SECRETS=memory \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    ASAN_OPTIONS=detect_leaks=0 "$exe" >"$log" 2>&1 &
  pid=$!
  limit=$(( start + 60000000000 ))
  until grep -q "主窗口页面已加载" "$log"; do
    [ "$(date +%s%N)" -lt "$limit" ] || { echo "measure_start: no main window within 60 s:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  if [ "$i" -eq "$runs" ]; then
    sleep 3
    pss=$(tree_kb "$pid" Pss)
    rss=$(tree_kb "$pid" Rss)
    procs="$(tree_list "$pid")"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$(( ${#sorted[@]} / 2 ))]}
echo "start to main page loaded: median ${median} ms over ${runs} runs (all: ${times[*]})"
echo "process tree memory after the home view: PSS $((pss / 1024)) MiB (plain RSS sum $((rss / 1024)) MiB)"
echo "  by process: ${procs}"
