#!/bin/sh
# Stand-in of the device's log script: prints a summary of the device state ahead of the logs.
# A file logFunctions.sh.fail beside it makes it fail (exit status 1).
dir=$(dirname "$0")
echo "$0" >> "$dir/logFunctions.sh.calls"
[ -e "$dir/logFunctions.sh.fail" ] && { echo "log script failed" >&2; exit 1; }
echo "=== device summary ==="
echo "uptime: 12345 s"
echo "=== end of summary ==="
