#!/bin/sh
# Chromium for the driver: killed by the kernel as soon as the driver that
# started it ends, however it ends.
exec setpriv --pdeathsig KILL -- "${CORVANE_CHROMIUM:-/usr/bin/chromium}" "$@"
