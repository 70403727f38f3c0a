#!/usr/bin/env bash
# Installs what is missing, builds the four deliverables of the release configuration and the local server
# (no tests, no benchmarks: they have their own commands) and starts the suite (the shell halvorn) together
# with the local server kwserver, which the saving of recovered files needs. The server listens on
# 127.0.0.1 only and serves this user's connections only, keeps its account, storage and savings in
# ~/.local/share/kestrelwyn/server (or under $XDG_DATA_HOME) and stops with the shell; when one is already
# running for this user it is used as it is.
#
# KW_SERVER=host:port   use that server instead: no local server is started, the shell is pointed at it and
#                       its account is typed in the shell's sign-in dialog.
# For the tests: KW_SUITE_SKIP_BUILD=1 uses $BUILD_DIR as it is, KW_SUITE_INI names the shell's ini file and
# KW_SUITE_PROGRAM is a command run in place of the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [[ "${KW_SUITE_SKIP_BUILD:-}" != 1 ]]; then
  bash scripts/deps.sh
  # Configured once; later starts only let the build check what changed (it re-runs CMake when needed).
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
  fi
  cmake --build "$build" --target halvorn drisket morrowcap tessivar kwserver
fi
bin="$build/bin"
ini=${KW_SUITE_INI:-$bin/halvorn.ini}

server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -n "${KW_SERVER:-}" ]]; then
  host=${KW_SERVER%:*}
  port=${KW_SERVER##*:}
  [[ "$KW_SERVER" == *:* ]] || port=443
  "$bin/kwserver" --point-shell "$ini" "$host" "$port"
else
  # The server says on its first line where it listens ("listening 127.0.0.1 PORT"), or that one of this
  # user already runs ("running 127.0.0.1 PORT"); either way the shell's ini now points at it and holds the
  # local account, whose password only the ini file (private to the user) and no terminal ever sees.
  out=$(mktemp)
  "$bin/kwserver" --shell-ini "$ini" --stop-with-parent >"$out" &
  server_pid=$!
  line=
  for _ in $(seq 1 300); do
    line=$(head -n 1 "$out")
    [[ -n "$line" ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$out"
  case "$line" in
    "listening 127.0.0.1 "*) ;;
    "running 127.0.0.1 "*) wait "$server_pid" || true; server_pid= ;;
    *) echo "The local server did not start." >&2; exit 1 ;;
  esac
fi

status=0
if [[ -n "${KW_SUITE_PROGRAM:-}" ]]; then
  bash -c "$KW_SUITE_PROGRAM" || status=$?
else
  "$bin/halvorn" "$@" || status=$?
fi
exit "$status"
