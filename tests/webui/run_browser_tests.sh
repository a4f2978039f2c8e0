#!/bin/sh
# Runs the browser tests in a private network namespace, so that the real
# scrivd they start can take port 5005 (and its engine 5002) whatever else
# runs on this machine. Without the right to make one, runs them as they are.
here=$(cd "$(dirname "$0")" && pwd)
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$@"' "$here/webui_test.js" "$@"
fi
echo "webui tests: no private network namespace, using the machine's own ports"
exec node "$here/webui_test.js" "$@"
