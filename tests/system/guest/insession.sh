#!/bin/bash
# Runs COMMAND in a test user's session (session.sh's runner), prints its output and exits
# with its status. Usage: insession.sh COMMAND [TIMEOUT_SECONDS [STATE_DIR]]
set -u
req=${3:-/tmp/system-session}/req/r$$.$RANDOM
printf '%s\n' "$1" >"$req.tmp" && mv "$req.tmp" "$req.sh"
for _ in $(seq $((${2:-60} * 20))); do
    if [ -e "$req.rc" ]; then
        cat "$req.out" 2>/dev/null
        rc=$(cat "$req.rc")
        rm -f "$req".*
        exit "$rc"
    fi
    sleep 0.05
done
echo "insession.sh: no answer within ${2:-60} s" >&2
exit 124
