#!/bin/sh
# record-request.sh REQUESTS PID PROGRAM COMMAND_LINE
#
# Run by polkitd, as its own user, for each pkexec request of the demo user,
# before the demo's rule approves it. It leaves the request in REQUESTS for
# the demo's root side, which looks at the requesting process while pkexec
# still waits, and waits until that is done: 5 s at most, well within the
# time polkitd gives a rule, so that an approval never hangs on the demo.
requests=$1
pid=$2
printf '%s\n%s\n%s\n' "$pid" "$3" "$4" >"$requests/.request.$pid"
mv "$requests/.request.$pid" "$requests/request.$pid"
tries=0
while [ ! -e "$requests/seen.$pid" ] && [ "$tries" -lt 100 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
exit 0
