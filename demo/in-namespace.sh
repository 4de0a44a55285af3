#!/usr/bin/env bash
# The part of scripts/demo that runs inside its private mount, network and
# process namespaces (started by scripts/demo, not by hand):
#
#   in-namespace.sh WORK INSTALLER HOST KIND FORCED_KIND
#
# WORK holds the packages; INSTALLER embeds their release for HOST; KIND is
# the package format the installer will pick ("deb" or "rpm"); FORCED_KIND,
# when not empty, puts a matching os-release over /etc/os-release.
set -euo pipefail
work=$1
installer=$2
host=$3
kind=$4
forced_kind=$5
demo_dir=$(dirname "$(realpath "$0")")
version=0.4.39
rate=8m

bold=""
plain=""
if [[ -t 1 ]]; then
  bold=$'\e[1m'
  plain=$'\e[0m'
fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '    %s\n' "$@"; }
fail() { echo "demo: $*" >&2; exit 1; }

# dpkg tries to remove /opt along with the package; here /opt is a mount
# point (the overlay), which only draws a warning that a host never shows.
remove_package() {
  case $kind in
    deb) dpkg --purge kalvo 2>&1 | { grep -v "unable to remove directory '/opt'" || true; } ;;
    rpm) HOME=$work/home rpm --erase kalvo ;;
  esac
}

nginx_pid=""
finish() {
  local status=$?
  trap - EXIT INT TERM
  # Also after a failure: the package goes (it only ever was in the overlays)
  # and the server stops, before the namespaces end.
  remove_package >/dev/null 2>&1 || true
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The private world ------------------------------------------------------

ip link set lo up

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
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$work/overlays/$name/upper,workdir=$work/overlays/$name/work" "$dir" ||
    fail "cannot put an overlay over $dir (the kernel's overlay file system is needed)"
}
for dir in /var/lib/dpkg /var/lib/rpm /opt /var/log /var/cache /usr/share/doc /var/tmp; do
  protect "$dir"
done
# Debian's rpm keeps root's database under $HOME: give it a home of its own.
mkdir -p "$work/home"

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
# The CA certificate is public; the installer trusts it through SSL_CERT_FILE.
chmod 0644 "$work/tls/ca.pem"
note "CA: $work/tls/ca.pem; server certificate for $host"

# nginx's workers run as nobody: they need to reach the packages, not the keys.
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
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; fail "nginx did not start"; }
  sleep 0.1
done
note "nginx listens on 127.0.0.1:443 (in this namespace only), with limit_rate $rate (bytes a second)"

# --- The installer at work --------------------------------------------------

cache_base=$work/cache
cache_dir=$cache_base/Torvanel/KALVO/installer-$version
package=$work/packages/kalvo-$version.$kind
bytes=$(stat -c %s "$package")
digest=$(sha256sum "$package" | cut -d' ' -f1)
final=$cache_dir/$digest.$kind
partial=$final.partial
manager=dpkg
removal="dpkg --purge kalvo"
if [[ $kind == rpm ]]; then
  manager=rpm
  removal="rpm --erase kalvo"
fi
# A clean environment: no proxy of the host's, the demo CA, a private cache.
installer_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" LANG=C.UTF-8
               XDG_CACHE_HOME="$cache_base" SSL_CERT_FILE="$work/tls/ca.pem")

# run_installer NAME [OPTION]: runs the installer as root, shows its output as
# it comes and keeps it in $work/NAME.out; sets $status.
run_installer() {
  local name=$1
  shift
  echo "\$ kalvo-installer${*:+ $*}"
  set +e
  "${installer_env[@]}" "$installer" "$@" 2>&1 | tee "$work/$name.out"
  status=${PIPESTATUS[0]}
  set -e
  echo "(exit status $status)"
}
expect() {
  [[ $status -eq $1 ]] || fail "the installer ended with status $status instead of $1"
}
show_cache() {
  note "cache: $cache_dir"
  find "$cache_dir" -mindepth 1 -printf '      %M %10s  %f\n' | sort -k3
}
installed_version() {
  case $kind in
    deb) dpkg-query -W -f='${Status} ${Version}\n' kalvo ;;
    rpm) HOME=$work/home rpm -q kalvo ;;
  esac
}

step "5. Default mode, as root: download with progress, then installation with $manager"
note "(an ordinary user would be asked for approval through pkexec here; root installs directly)"
run_installer install
expect 0
case $kind in
  deb) echo "\$ dpkg -s kalvo"; dpkg -s kalvo | grep -E '^(Package|Status|Version|Architecture):' ;;
  rpm) echo "\$ rpm -q kalvo"; HOME=$work/home rpm -q kalvo ;;
esac
echo "\$ /opt/kalvo/bin/kalvo"
/opt/kalvo/bin/kalvo
show_cache
note "the verified download was installed, then removed from the cache"

step "6. A second run, interrupted part-way through its download"
echo "\$ kalvo-installer   (killed once the partial file holds 40 % of the package)"
"${installer_env[@]}" "$installer" </dev/null &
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

step "7. --download-only resumes from the partial file (an HTTP Range request)"
run_installer resume --download-only
expect 0
announced=$(awk -v n=$((bytes - received)) 'BEGIN { printf "%.1f", n / 1000000 }')
grep -q "Téléchargement de KALVO : $announced Mo à recevoir." "$work/resume.out" ||
  fail "the resumed download did not announce $announced Mo"
note "only $announced Mo of $(awk -v n="$bytes" 'BEGIN { printf "%.1f", n / 1000000 }') Mo were asked for"
show_cache

step "8. --download-only again: the verified copy is reused, nothing is downloaded"
run_installer reuse --download-only
expect 0
[[ $(cat "$work/reuse.out") == "Téléchargement vérifié ; aucune installation." ]] ||
  fail "the second --download-only printed more than its last line"

step "9. kalvo removed, default mode again: the verified copy is installed without a download"
# Removed first, because "rpm --upgrade" refuses the version already
# installed (exit status 2), where dpkg would reinstall it.
echo "\$ $removal"
remove_package
run_installer reinstall
expect 0
installed_version
show_cache

step "10. --verify-only: checks the embedded contract, touches nothing else"
run_installer verify --verify-only
expect 0

step "11. What the server saw (its access log)"
sed 's/^/    /' "$work/nginx/access.log"

step "12. Removing the demo package; stopping the server"
echo "\$ $removal"
remove_package
kill -TERM "$nginx_pid"
wait "$nginx_pid" || true
nginx_pid=""
note "the namespaces end with this script: their mounts (overlays, /etc/hosts) go with them;"
note "scripts/demo then removes $work"
