#!/usr/bin/env bash
# The part of scripts/demo that runs inside its private mount, network and
# process namespaces (started by scripts/demo, not by hand):
#
#   in-namespace.sh WORK INSTALLER HOST KIND FORCED_KIND
#
# WORK holds the packages; INSTALLER embeds their release for HOST; KIND is
# the package format the installer will pick ("deb" or "rpm"); FORCED_KIND,
# when not empty, puts a matching os-release over /etc/os-release.
#
# The installer runs as an ordinary user who exists only here, and asks for
# root through the real pkexec, answered by the real polkitd on a system bus
# of this namespace.
set -euo pipefail
work=$1
installer=$2
host=$3
kind=$4
forced_kind=$5
version=0.4.39
rate=8m
user=kalvodemo
home=/home/$user
downloads=$home/Téléchargements
confirm_line="Confirmez l’installation de KALVO dans la demande administrateur."
installed_line="KALVO est installé. Ouvrez-le depuis les applications. Vos données personnelles sont conservées."

bold=""
plain=""
if [[ -t 1 ]]; then
  bold=$'\e[1m'
  plain=$'\e[0m'
fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '    %s\n' "$@"; }
fail() { echo "demo: $*" >&2; exit 1; }

# Root's rpm database: Debian's rpm keeps it under $HOME, and pkexec gives
# the elevated run HOME=/root (an overlay here).
remove_package() {
  case $kind in
    # dpkg tries to remove /opt along with the package; here /opt is a mount
    # point (the overlay), which only draws a warning that a host never shows.
    deb) dpkg --purge kalvo 2>&1 | { grep -v "unable to remove directory '/opt'" || true; } ;;
    rpm) HOME=/root rpm --erase kalvo ;;
  esac
}

# The background processes (nginx, the system bus, polkitd), in start order.
daemons=()
watcher_pid=""
stop_daemons() {
  local i
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    kill -TERM "${daemons[i]}" 2>/dev/null || true
    wait "${daemons[i]}" 2>/dev/null || true
  done
  daemons=()
}
finish() {
  local status=$?
  trap - EXIT INT TERM
  # Also after a failure: the package goes (it only ever was in the overlays)
  # and the servers stop, before the namespaces end.
  [[ -z $watcher_pid ]] || kill "$watcher_pid" 2>/dev/null || true
  remove_package >/dev/null 2>&1 || true
  stop_daemons
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_daemon NAME COMMAND...: runs COMMAND in the background, its output
# in WORK/logs/NAME.log.
start_daemon() {
  local name=$1
  shift
  "$@" </dev/null >"$work/logs/$name.log" 2>&1 &
  daemons+=($!)
}
# wait_until WHAT COMMAND...: polls COMMAND; a daemon that exits meanwhile,
# or 30 s without success, ends the demo with its logs.
wait_until() {
  local what=$1 pid
  shift
  for _ in $(seq 300); do
    "$@" && return 0
    for pid in "${daemons[@]}"; do
      kill -0 "$pid" 2>/dev/null && continue
      tail -n 5 "$work"/logs/*.log >&2
      fail "a server exited while waiting for $what"
    done
    sleep 0.1
  done
  fail "no $what after 30 s"
}

# --- The private world ------------------------------------------------------

ip link set lo up

# /home becomes a tmpfs below: what the demo needs from the source tree is
# copied out first, wherever the tree lives.
cp -r "$(dirname "$(realpath "$0")")" "$work/demo"
demo_dir=$work/demo
cp "$installer" "$work/kalvo-installer"
mkdir -p "$work/logs" "$work/etc"

# The demo host names this namespace's loopback.
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
case $forced_kind in
  deb) printf 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\n' >"$work/os-release" ;;
  rpm) printf 'NAME="Fedora Linux"\nID=fedora\n' >"$work/os-release" ;;
esac
if [[ -n $forced_kind ]]; then
  mount --bind "$work/os-release" "$(realpath /etc/os-release)"
fi

# Everything the package manager and the installer's root side write lands
# in overlays whose upper layers live in a tmpfs of this namespace: the host's
# files stay visible below them and unchanged.
mkdir -p "$work/overlays"
mount -t tmpfs -o mode=0700 tmpfs "$work/overlays"
protect() {
  local dir=$1 name
  [[ -d $dir ]] || return 0
  name=$(echo "${dir#/}" | tr / _)
  mkdir -p "$work/overlays/$name/upper" "$work/overlays/$name/work"
  # The merged directory takes the upper layer's owner and mode: keep the
  # host's (a sticky /var/tmp, a private /root), as the root side expects.
  chown --reference="$dir" "$work/overlays/$name/upper"
  chmod --reference="$dir" "$work/overlays/$name/upper"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$work/overlays/$name/upper,workdir=$work/overlays/$name/work" "$dir" ||
    fail "cannot put an overlay over $dir (the kernel's overlay file system is needed)"
}
for dir in /var/lib/dpkg /var/lib/rpm /opt /var/log /var/cache /usr/share/doc /var/tmp /root; do
  protect "$dir"
done

# --- The artifact server ----------------------------------------------------

step "4. A demo certificate authority, and nginx serving the packages at https://$host"
mkdir -m 0700 "$work/tls"
(
  cd "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=KALVO demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$host" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)
chmod 0644 "$work/tls/ca.pem"
# The user's environment stays ordinary: the demo CA joins the system's
# certificate bundle, in this namespace only (a bind-mounted copy).
ca_bundle=/etc/ssl/certs/ca-certificates.crt
trust_env=()
if [[ -f $ca_bundle ]]; then
  cat "$ca_bundle" "$work/tls/ca.pem" >"$work/etc/ca-certificates.crt"
  chmod 0644 "$work/etc/ca-certificates.crt"
  mount --bind "$work/etc/ca-certificates.crt" "$ca_bundle"
  note "CA: $work/tls/ca.pem, added to $ca_bundle (here only); server certificate for $host"
else
  trust_env=(SSL_CERT_FILE="$work/tls/ca.pem")
  note "CA: $work/tls/ca.pem (no $ca_bundle: the user's run gets SSL_CERT_FILE); server certificate for $host"
fi

# nginx's workers run as nobody, polkitd as its own user: they need to reach
# the packages and the demo's files, not the keys.
chmod 0755 "$work"
mkdir -p "$work/objects" "$work/nginx"
for file in "$work/packages/kalvo-$version.deb" "$work/packages/kalvo-$version.rpm"; do
  digest=$(sha256sum "$file" | cut -d' ' -f1)
  ln -s "$file" "$work/objects/$digest"
  note "/downloads/artifacts/project-launchers/objects/$digest -> ${file##*/}"
done
sed -e "s|@WORK@|$work|g" -e "s|@HOST@|$host|g" -e "s|@RATE@|$rate|g" \
  "$demo_dir/nginx.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
daemons+=($!)
server_answers() { (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; }
wait_until "nginx on 127.0.0.1:443" server_answers
note "nginx listens on 127.0.0.1:443 (in this namespace only), with limit_rate $rate (bytes a second)"

# --- An ordinary user, and the approval path ---------------------------------

step "5. An ordinary user, $user, and the real pkexec with polkitd on a private system bus"
getent passwd "$user" >/dev/null && fail "a user named $user exists already"
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 1))
done
# The user's passwd and group entries exist in this namespace only: the
# host's files are bind-mounted copies here, with one line more.
{ cat /etc/passwd; echo "$user:x:$uid:$uid:KALVO demo user:$home:/bin/bash"; } >"$work/etc/passwd"
{ cat /etc/group; echo "$user:x:$uid:"; } >"$work/etc/group"
chmod 0644 "$work/etc/passwd" "$work/etc/group"
mount --bind "$work/etc/passwd" /etc/passwd
mount --bind "$work/etc/group" /etc/group
mount -t tmpfs -o mode=0755 tmpfs /home
install -d -o "$uid" -g "$uid" -m 0700 "$home"
install -d -o "$uid" -g "$uid" -m 0755 "$downloads"
install -o "$uid" -g "$uid" -m 0755 "$work/kalvo-installer" "$downloads/kalvo-installer"
note "$user (uid $uid): in this namespace's /etc/passwd and /etc/group only; home $home (a tmpfs)"
note "the installer, as the user downloaded it: $downloads/kalvo-installer"

# The system bus and polkitd, on a tmpfs over /run/dbus: the host's bus, if
# it has one, is neither seen nor touched.
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
start_daemon dbus-daemon dbus-daemon --system --nofork --nopidfile
wait_until "system bus" test -S /run/dbus/system_bus_socket
# The recorder runs as polkitd's user, which may write only its requests.
requests=$work/polkit-requests
install -d -o polkitd -m 0700 "$requests"
mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
sed -e "s|@USER@|$user|g" -e "s|@RECORD@|$demo_dir/record-request.sh|g" \
  -e "s|@REQUESTS@|$requests|g" "$demo_dir/approve.rules.in" >/etc/polkit-1/rules.d/10-kalvo-demo.rules
start_daemon polkitd /usr/lib/polkit-1/polkitd --no-debug
polkit_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q 'boolean true'
}
wait_until "polkitd on the system bus" polkit_on_bus
note "dbus-daemon --system and polkitd run here; /etc/polkit-1/rules.d (a tmpfs) holds one rule:"
note "pkexec requests of $user are approved without a password (no one is at a terminal to type it)"

# --- The installer at work --------------------------------------------------

cache_dir=$home/.cache/Torvanel/KALVO/installer-$version
package=$work/packages/kalvo-$version.$kind
bytes=$(stat -c %s "$package")
digest=$(sha256sum "$package" | cut -d' ' -f1)
final=$cache_dir/$digest.$kind
partial=$final.partial
manager=dpkg
install_command="dpkg --install"
removal="dpkg --purge kalvo"
if [[ $kind == rpm ]]; then
  manager=rpm
  install_command="rpm --upgrade --replacepkgs"
  removal="rpm --erase kalvo"
fi
# The user's run: their ids, their home, an ordinary environment (no proxy
# of the host's), in the directory where the installer was downloaded.
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
         env -i -C "$downloads" PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user"
         LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 "${trust_env[@]}")

# look_at_request FILE: what root sees of a pkexec request that the recorder
# left, while pkexec still waits for the answer.
look_at_request() {
  local pid program command_line uid
  { read -r pid; read -r program; read -r command_line; } <"$1"
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  printf 'pkexec asked polkit to run as root, for process %s (uid %s, %s):\n' "$pid" "$uid" "$(id -nu "$uid")"
  printf '  %s\n' "$command_line"
  printf 'The rule approved. Before the answer went back, root looked at process %s:\n' "$pid"
  printf '  %-15s -> %s  (inode %s)\n' "/proc/$pid/exe" "$(readlink "/proc/$pid/exe")" \
    "$(stat -L -c %i "/proc/$pid/exe")"
  printf '  %-15s -> %s  (inode %s)\n' "$program" "$(readlink "$program")" "$(stat -L -c %i "$program")"
}
# watch_requests NAME: answers the recorder's requests until killed, keeping
# what root saw in WORK/NAME.root-side.
watch_requests() {
  local request
  while :; do
    for request in "$requests"/request.*; do
      [[ -e $request ]] || continue
      look_at_request "$request" >>"$work/$1.root-side" 2>&1 || true
      mv "$request" "$requests/seen.${request##*.}"
    done
    sleep 0.05
  done
}

# run_as_user NAME [OPTION]: runs the installer as the user, shows its output
# as it comes and keeps it in WORK/NAME.out; sets $status.
run_as_user() {
  local name=$1
  shift
  echo "$user\$ ./kalvo-installer${*:+ $*}"
  watch_requests "$name" &
  watcher_pid=$!
  set +e
  "${as_user[@]}" ./kalvo-installer "$@" </dev/null 2>&1 | tee "$work/$name.out"
  status=${PIPESTATUS[0]}
  set -e
  kill "$watcher_pid"
  { wait "$watcher_pid"; } 2>/dev/null || true
  watcher_pid=""
  echo "(exit status $status)"
}
expect() {
  [[ $status -eq $1 ]] || fail "the installer ended with status $status instead of $1"
}
expect_line() {
  grep -qxF "$2" "$work/$1.out" || fail "the installer did not print: $2"
}
show_cache() {
  note "cache: $cache_dir"
  find "$cache_dir" -mindepth 1 -printf '      %M %u %10s  %f\n' | sort -k4
}
installed_version() {
  case $kind in
    deb) echo "# dpkg-query -W kalvo"; dpkg-query -W kalvo ;;
    rpm) echo "# rpm -q kalvo"; HOME=/root rpm -q kalvo ;;
  esac
}

step "6. Default mode, as $user: download with progress, approval through pkexec, installation with $manager"
run_as_user install
expect 0
expect_line install "$confirm_line"
expect_line install "$installed_line"
if grep -q "use Alien instead" "$work/install.out"; then
  note "(the two \"rpm:\" lines are the warning of Debian's own rpm; an rpm distribution's rpm has none)"
fi
case $kind in
  deb) echo "# dpkg -s kalvo"; dpkg -s kalvo | grep -E '^(Package|Status|Version|Architecture):' ;;
  rpm) installed_version ;;
esac
echo "$user\$ /opt/kalvo/bin/kalvo"
"${as_user[@]}" /opt/kalvo/bin/kalvo

step "7. What the root side saw: the very program file the user started; then the cache"
[[ -s $work/install.root-side ]] || fail "no pkexec request was recorded"
sed 's/^/    /' "$work/install.root-side"
note "pkexec then started that path as root, with the verified package as its standard input:" \
  "the elevated run is the program file the user started, not whatever is at its name now"
show_cache
note "the verified download was handed over, installed, then removed from the cache"

step "8. A second run, interrupted part-way through its download"
echo "$user\$ ./kalvo-installer   (killed once the partial file holds 40 % of the package)"
"${as_user[@]}" ./kalvo-installer </dev/null &
installer_pid=$!
while kill -0 "$installer_pid" 2>/dev/null; do
  size=$(stat -c %s "$partial" 2>/dev/null || echo 0)
  if ((size * 5 >= bytes * 2)); then
    kill -KILL "$installer_pid"
    break
  fi
  sleep 0.1
done
status=0
# (Quietly: bash would report the killed job on its own.)
{ wait "$installer_pid"; } 2>/dev/null || status=$?
echo
echo "(killed: exit status $status)"
[[ -f $partial ]] || fail "no partial download was left"
received=$(stat -c %s "$partial")
((received < bytes)) || fail "the download ended before it could be interrupted"
show_cache
note "the partial file stays for the next run; the lock went with the process"

step "9. --download-only resumes from the partial file (an HTTP Range request)"
run_as_user resume --download-only
expect 0
announced=$(awk -v n=$((bytes - received)) 'BEGIN { printf "%.1f", n / 1000000 }')
expect_line resume "Téléchargement de KALVO : $announced Mo à recevoir."
note "only $announced Mo of $(awk -v n="$bytes" 'BEGIN { printf "%.1f", n / 1000000 }') Mo were asked for"
show_cache

step "10. --download-only again: the verified copy is reused, nothing is downloaded"
run_as_user reuse --download-only
expect 0
[[ $(cat "$work/reuse.out") == "Téléchargement vérifié ; aucune installation." ]] ||
  fail "the second --download-only printed more than its last line"

step "11. kalvo removed, default mode again: the kept download is installed without downloading"
# Removed first, as a user who uninstalled KALVO left it: the kept download
# installs on a host without it. Step 13 runs over an installed copy.
echo "# $removal"
remove_package
run_as_user reinstall
expect 0
expect_line reinstall "$installed_line"
grep -q "à recevoir" "$work/reinstall.out" && fail "the kept download was downloaded again"
[[ -s $work/reinstall.root-side ]] || fail "no pkexec request was recorded"
note "approved through pkexec again: $(sed -n 2p "$work/reinstall.root-side" | sed 's/^ *//')"
installed_version
show_cache

step "12. --verify-only: checks the embedded contract, touches nothing else"
run_as_user verify --verify-only
expect 0

step "13. KALVO installed already, default mode again: a full run that downloads and reinstalls it"
installed_version
run_as_user again
expect 0
expect_line again "$confirm_line"
expect_line again "$installed_line"
grep -q "à recevoir" "$work/again.out" || fail "the second full run did not download the package"
[[ -s $work/again.root-side ]] || fail "no pkexec request was recorded"
installed_version
note "the elevated run's $install_command put the same version again over the installed copy:"
note "running the installer again repairs KALVO"
show_cache

step "14. What the server saw (its access log)"
sed 's/^/    /' "$work/nginx/access.log"

step "15. Removing the demo package; stopping the servers"
echo "# $removal"
remove_package
stop_daemons
note "nginx, polkitd and the system bus have stopped; the namespaces end with this script, and"
note "their mounts (overlays, /home, /etc/passwd, /etc/group, /etc/hosts) go with them;"
note "scripts/demo then removes $work"
