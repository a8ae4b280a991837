#!/bin/sh
# Stand-in of a device service's init script or control program (see sim/README.md): appends its
# arguments to <name>.calls beside it and exits 0. A file <name>.fail beside it makes it fail
# (exit status 1), a file <name>.hang makes it hang.
me=${0##*/}
dir=${0%/*}
echo "$*" >> "$dir/$me.calls"
[ -e "$dir/$me.hang" ] && exec /bin/sleep 3600
if [ -e "$dir/$me.fail" ]; then
  echo "$me: failing on purpose" >&2
  exit 1
fi
exit 0
