#!/usr/bin/env bash
# The README's test command on a bare Debian 12 (bookworm), as a new user's machine has
# it: bootstraps the base system with debootstrap from this machine's configured apt
# source (once; the base is kept in the work folder and copied for each run), carries in
# what this machine needs to reach the same package sources, copies a clean clone of this
# repository's HEAD into /root/kvr-studio there and runs scripts/test.sh in it as root.
# Prints the test command's last lines and the verdict, and exits with its status.
# Everything it mounts is unmounted when it ends, however it ends.
#
# Usage (as root, or with sudo -E so that the variables below come along; it runs
# debootstrap, chroot and mount):  scripts/test-debian12.sh [WORK]
#   WORK                          work folder (default /var/tmp/kvr-debian12): base/, the
#                                 run's root (removed afterwards) and logs/
#   KVR_DEBIAN12_REBOOTSTRAP=1    bootstrap the base again
#   KVR_DEBIAN12_KEEP=1           keep the run's root
# Carried in: the apt sources, their keys and pins, apt's proxy and access settings, the
# extra CA certificates (/usr/local/share/ca-certificates), the file NODE_EXTRA_CA_CERTS
# names, ~/.npmrc, and the proxy, NODE_EXTRA_CA_CERTS and npm_config_* variables.
# Only committed work is tested: uncommitted changes are not in the clone.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/kvr-debian12}
say() { echo "test-debian12: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (debootstrap, chroot and mounts): run it as root or with sudo" >&2
  exit 1
fi
for tool in debootstrap git chroot mount; do
  command -v "$tool" >/dev/null || { say "needs $tool (apt-get install debootstrap git)" >&2; exit 1; }
done

# ---- the base system, bootstrapped once -------------------------------------------------

base=$work/base
# apt's own reading of the sources, whichever of their two forms they are written in.
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Codename: bookworm' 'Identifier: Packages' | head -1)
if [ -z "$mirror" ]; then
  say "no configured apt source carries Debian 12 (bookworm) here (after apt-get update?)" >&2
  exit 1
fi
mkdir -p "$work/logs"
work=$(cd "$work" && pwd -P)  # as /proc/*/root shows it
if [ -n "${KVR_DEBIAN12_REBOOTSTRAP:-}" ] || [ ! -d "$base" ]; then
  say "bootstrapping Debian 12 from $mirror into $base"
  rm -rf --one-file-system "$base.new" "$base.old"
  # debootstrap fetches with wget, which knows apt's proxy only from the environment.
  apt_proxy=$(apt-config dump --format '%v%n' Acquire::http::Proxy)
  # Complete before it takes the base's name.
  http_proxy=${http_proxy:-$apt_proxy} debootstrap --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    bookworm "$base.new" "$mirror" >"$work/logs/debootstrap.log" 2>&1 ||
    { say "debootstrap failed: $work/logs/debootstrap.log" >&2; tail -5 "$work/logs/debootstrap.log" >&2; exit 1; }
  [ ! -d "$base" ] || mv "$base" "$base.old"
  mv "$base.new" "$base"
  rm -rf --one-file-system "$base.old"
fi

# ---- a fresh root for this run -------------------------------------------------------------

stamp=$(date -u +%Y%m%dT%H%M%SZ)
root=$work/root-$stamp
log=$work/logs/test-$stamp.log
mounted=()
is_mounted_below() { awk -v r="$1" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; }
finish() {
  local i proc
  # Whatever the run left going inside the root (a daemon, an X server) holds its mounts.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" != "$root" ] || kill -KILL "${proc#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || say "could not unmount ${mounted[i]}" >&2
  done
  if is_mounted_below "$root"; then
    say "something is still mounted under $root: it is left in place" >&2
  elif [ -z "${KVR_DEBIAN12_KEEP:-}" ]; then
    rm -rf --one-file-system "$root"
  fi
}
trap finish EXIT
run_pid=
# An interrupted run ends the test command's whole session too.
trap '[ -z "$run_pid" ] || kill -TERM -- "-$run_pid" 2>/dev/null; exit 130' INT TERM HUP
mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...: mounts and remembers it for finish
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

cp -a "$base" "$root"

# What this machine needs to reach the same package sources.
carry() {  # carry PATH: copies a file or folder of this machine to the same place in the root
  [ -e "$1" ] || return 0
  mkdir -p "$root$(dirname "$1")"
  cp -a --dereference "$1" "$root$(dirname "$1")/"
}
rm -f "$root/etc/apt/sources.list"
carry /etc/apt/sources.list
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
         /etc/apt/trusted.gpg /etc/apt/trusted.gpg.d /etc/apt/keyrings /etc/apt/preferences.d \
         /etc/apt/auth.conf.d; do
  carry "$f"
done
# Keys the sources name by path (Signed-By / signed-by=), where the root lacks them.
for key in $(sed -n 's/^Signed-By: *\(\/.*\)/\1/p; s/.*signed-by=\([^] ]*\).*/\1/p' \
               /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null | sort -u); do
  [ -e "$root$key" ] || carry "$key"
done
# apt's proxy and access settings, as apt reads them here.
apt-config dump | grep -E '^Acquire::((https?|ftp)::)?(Proxy|proxy|CaInfo|CaPath|Verify-Peer|Verify-Host|Check-Valid-Until|Check-Date)' \
  >"$root/etc/apt/apt.conf.d/90carried-access" || rm -f "$root/etc/apt/apt.conf.d/90carried-access"
carry /usr/local/share/ca-certificates
[ -z "${NODE_EXTRA_CA_CERTS:-}" ] || [ -e "$root$NODE_EXTRA_CA_CERTS" ] || carry "$NODE_EXTRA_CA_CERTS"
# The npm settings of whoever started it, also through sudo.
user_home=$HOME
[ -z "${SUDO_USER:-}" ] || user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
[ ! -f "$user_home/.npmrc" ] || cp "$user_home/.npmrc" "$root/root/.npmrc"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
carry /etc/hosts

# The variables that carry proxies, CA certificates and npm settings.
pass=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
while IFS= read -r name; do
  pass+=("$name=${!name}")
done < <(compgen -e | grep -E '^(https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|all_proxy|ALL_PROXY|NODE_EXTRA_CA_CERTS|npm_config_.*|NPM_CONFIG_.*)$' || true)

# A clean clone of this repository's HEAD.
head=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain)" ] || say "note: uncommitted changes in $repo are not part of this run"
git clone -q --no-hardlinks "$repo" "$root/root/kvr-studio"
git -C "$root/root/kvr-studio" checkout -q --detach "$head"

# The root a mount point of its own: unshare --mount in there (the install suite hides
# the source tree so) can then make "/" private.
mount_in "" --bind "$root"
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777 shm

# ---- the README's test command ---------------------------------------------------------------

say "running scripts/test.sh of $head as root in $root (log: $log)"
status=0
# In a session of its own, waited for here, so that a signal reaches this script at once.
setsid chroot "$root" /usr/bin/env -i "${pass[@]}" /bin/bash -c 'cd /root/kvr-studio && scripts/test.sh' \
  </dev/null >"$log" 2>&1 &
run_pid=$!
wait "$run_pid" || status=$?
run_pid=
echo "---- the last lines of $log"
tail -n 15 "$log"
if [ "$status" -eq 0 ]; then
  say "the README's test command passed on a fresh Debian 12 root ($head)"
else
  say "the README's test command FAILED on a fresh Debian 12 root ($head, status $status)"
fi
exit "$status"
