#!/bin/bash
# Runs COMMAND with a polkit agent registered for it (agent.py MODE): for this very process,
# which then becomes COMMAND (exec keeps the PID and start time polkit knows it by).
# Usage: with-agent.sh MODE STATE_DIR COMMAND…
set -u
mode=$1
state=$2
shift 2
rm -f "$state/agent.ready"
# Started by a subshell that goes at once: not COMMAND's child.
(/usr/bin/python3 /mnt/system/guest/agent.py $$ "$mode" "$state/password" "$state/agent.ready" \
    </dev/null >>"$state/agent.log" 2>&1 &
    echo $! >"$state/agent.pid")
for _ in $(seq 200); do [ -e "$state/agent.ready" ] && break; sleep 0.05; done
[ -e "$state/agent.ready" ] || echo "with-agent.sh: the polkit agent did not register" >&2
exec "$@"
