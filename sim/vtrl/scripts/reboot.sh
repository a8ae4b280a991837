#!/bin/sh
# Reboot script of the simulated gateway: records that it ran (reboot.sh.ran beside it) instead
# of restarting anything.
date +%s >> "$(dirname "$0")/reboot.sh.ran"
