#!/bin/bash
# The real systemctl, with what it said on standard error, how it ended and
# how long it took appended to /var/lib/tavo-vm/systemctl.log, so that a
# failed check can show why systemd refused.
t0=$(date +%s%N)
{ err=$(/usr/bin/systemctl "$@" 2>&1 1>&3 3>&-); } 3>&1
rc=$?
echo "systemctl $* -> $rc in $((($(date +%s%N) - t0) / 1000000)) ms${err:+: $err}" >>/var/lib/tavo-vm/systemctl.log
[[ -z $err ]] || printf '%s\n' "$err" >&2
exit $rc
