#!/usr/bin/env bash
# Load on the real program: `wrenfold serve` in a private sandbox, wrk in a second process on
# loopback. Usage: bench/serve_load.sh [path ...] (default: /api/health). Prints wrk's summary per
# path. JOBS=<n> fills the jobs folder with n copies of one fake job first; JOBS_DIR, when set, is
# served as the jobs folder instead.
# HOSTILE=1 measures greedy and slow clients instead of wrk: the peak resident memory during four
# parallel 200 MiB uploads, GET /api/jobs latency while ten agent probes hang on a stand-in agent
# tool, and the resident memory while never-reading clients follow a job that streams (beside one
# client that reads, whose event count is checked against the job's log).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
program="${PROGRAM:-$here/build/default/wrenfold}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"
paths=("$@")
[ ${#paths[@]} -eq 0 ] && paths=(/api/health)

box="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$box"
}
trap cleanup EXIT
mkdir -p "$box"/{home,config/Wrenfold,data,run,bin,tools}
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
token="bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# Every outside address points at a closed loopback port: nothing leaves the machine.
printf '{"ToolsManifestUrl": "http://127.0.0.1:9/tools/manifest.json", "SkillsFeedUrl": "http://127.0.0.1:9/feed/index.json"}' \
  >"$box/config/Wrenfold/config.json"
run_env=(env -i HOME="$box/home" XDG_CONFIG_HOME="$box/config" XDG_DATA_HOME="$box/data"
  XDG_RUNTIME_DIR="$box/run" PATH="$box/bin" WRENFOLD_SKILLS="$here/skills" WRENFOLD_TOOLS_DIR="$box/tools")
if [ -z "${JOBS_DIR:-}" ] && [ -n "${JOBS:-}" ]; then
  JOBS_DIR="$box/jobs"
  "${run_env[@]}" "$program" run --runner fake --prompt "a page about owls" --jobs "$JOBS_DIR" >/dev/null 2>&1
  first="$(ls "$JOBS_DIR" | grep -v '^\.' | head -1)"
  for i in $(seq 2 "$JOBS"); do
    copy="$JOBS_DIR/20260101-$(printf '%06d' "$i")-prompt-$(printf '%06x' "$i")"
    mkdir -p "$copy" && cp "$JOBS_DIR/$first/session.jsonl" "$copy/"
  done
fi
fixture_args=()
if [ -n "${HOSTILE:-}" ]; then
  # An agent tool that hangs when probed.
  printf '#!/bin/sh\nexec /bin/sleep 600\n' >"$box/bin/claude" && chmod +x "$box/bin/claude"
  # A replayed run of 20,000 one-kilobyte messages (about 22 MB of events).
  python3 - "$box/stream.jsonl" <<'PY'
import json, sys
line = "x" * 1000
with open(sys.argv[1], "w") as f:
    f.write(json.dumps({"kind": "turn/start", "runner": "fake", "sessionId": None, "model": None,
                        "cliVersion": None, "seq": 1, "ts": "2026-01-05T09:30:03+00:00", "turn": 1}) + "\n")
    for i in range(20000):
        f.write(json.dumps({"kind": "assistant/text", "text": "%06d %s" % (i, line), "delta": False,
                            "seq": i + 2, "ts": "2026-01-05T09:30:04+00:00", "turn": 1}) + "\n")
    f.write(json.dumps({"kind": "turn/end", "stop": "Completed", "error": None, "message": None,
                        "exitCode": 0, "timedOut": False, "sessionId": None, "resultText": "done",
                        "seq": 20002, "ts": "2026-01-05T09:31:00+00:00", "turn": 1}) + "\n")
PY
  fixture_args=(--fixture "$box/stream.jsonl")
fi
"${run_env[@]}" WRENFOLD_TOKEN="$token" \
  "$program" serve --no-open --port "$port" ${JOBS_DIR:+--jobs "$JOBS_DIR"} "${fixture_args[@]}" >"$box/banner.txt" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^jobs:' "$box/banner.txt" 2>/dev/null && break; sleep 0.05; done
cat "$box/banner.txt" | sed "s/$token/<token>/"
base="http://127.0.0.1:$port"
hdr=(-H "X-Wrenfold-Token: $token" -H "Host: 127.0.0.1:$port")
mib() { awk -v k="$1" '$1==k":" {printf "%.0f", $2/1024}' "/proc/$server/status"; }

hostile() {
  [ -n "${ONLY_STREAMS:-}" ] && { streams; return; }
  echo "== four parallel 200 MiB uploads"
  head -c 209715200 /dev/zero >"$box/upload.bin"
  echo "resident before: $(mib VmRSS) MiB (peak so far $(mib VmHWM) MiB)"
  local pids=()
  for i in 1 2 3 4; do
    curl -s -o "$box/upload$i.out" -w "%{http_code}\n" "${hdr[@]}" -H "Content-Type: application/octet-stream" \
      --data-binary @"$box/upload.bin" "$base/api/uploads?name=big$i.bin" >"$box/upload$i.code" &
    pids+=($!)
  done
  wait "${pids[@]}"
  echo "answers: $(cat "$box"/upload?.code | tr '\n' ' ')"
  echo "peak resident: $(mib VmHWM) MiB, resident after: $(mib VmRSS) MiB"
  rm -f "$box/upload.bin"

  echo "== GET /api/jobs while ten agent probes hang"
  local quiet=() busy=()
  for i in $(seq 5); do quiet+=("$(curl -s -o /dev/null -w '%{time_total}' "${hdr[@]}" "$base/api/jobs")"); done
  pids=()
  for i in $(seq 10); do
    curl -s -o /dev/null -m 60 "${hdr[@]}" "$base/api/agents?refresh=true" &
    pids+=($!)
  done
  sleep 1
  for i in $(seq 5); do busy+=("$(curl -s -o /dev/null -m 60 -w '%{time_total}' "${hdr[@]}" "$base/api/jobs")"); done
  echo "seconds without probes: ${quiet[*]}"
  echo "seconds with ten hanging probes: ${busy[*]}"
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  streams
}

streams() {
  echo "== never-reading stream clients beside a job that streams"
  local job id
  job="$(curl -s "${hdr[@]}" -H "Content-Type: application/json" \
    -d '{"runner":"fake","prompt":"a page about owls"}' "$base/api/jobs")"
  id="$(printf '%s' "$job" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
  curl -s -N -m 120 "${hdr[@]}" "$base/api/jobs/$id/events" >"$box/reader.txt" &
  local reader=$!
  python3 - "$port" "$token" "$id" "${NEVER_READERS:-20}" <<'PY' &
import socket, sys, time
port, token, job, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
held = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /api/jobs/%s/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: %s\r\n\r\n" % (job, token)).encode())
    held.append(s)
time.sleep(60)
PY
  local sleepers=$! peak=0 now status="" pids=()
  echo "resident before: $(mib VmRSS) MiB"
  for _ in $(seq 300); do
    now="$(mib VmRSS)"; [ "$now" -gt "$peak" ] && peak="$now"
    status="$(curl -s "${hdr[@]}" "$base/api/jobs/$id" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')"
    case "$status" in Completed|Failed|Cancelled) break ;; esac
    sleep 0.2
  done
  for _ in $(seq 10); do now="$(mib VmRSS)"; [ "$now" -gt "$peak" ] && peak="$now"; sleep 0.2; done
  echo "job $status; peak resident while ${NEVER_READERS:-20} clients never read: $peak MiB, after: $(mib VmRSS) MiB"
  local logged
  logged="$(curl -s "${hdr[@]}" "$base/api/jobs/$id/log" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
  kill "$sleepers" "$reader" 2>/dev/null || true
  wait "$sleepers" "$reader" 2>/dev/null || true
  echo "reading client got $(grep -c '^id: ' "$box/reader.txt") of $logged events"
}
if [ -n "${HOSTILE:-}" ]; then
  hostile
  exit 0
fi

for path in "${paths[@]}"; do
  echo "== GET $path"
  wrk -t "$threads" -c "$connections" -d "$duration" --latency \
    -H "X-Wrenfold-Token: $token" -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port$path"
done
