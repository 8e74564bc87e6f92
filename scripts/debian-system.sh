# shellcheck shell=bash
# Minimal Debian 12 systems made with mmdebstrap, kept as tarballs in a cache folder outside the
# clone ($KIVO_CACHE_DIR, default ${XDG_CACHE_HOME:-$HOME/.cache}/kivo_sysinfocache) and entered
# with chroot in a mount and process namespace of their own (unshare), so that no mount outlives
# the command. Sourced by scripts/build-packages.sh (the system a cross build runs in) and
# tests/packaging/clean_system_test.sh (the clean system the packages are installed into).
#
#   kivo_debian_system NAME PACKAGES [ARCHS]   the tarball's path, made when missing (PACKAGES and
#                                              ARCHS comma-separated; the first arch is native)
#   kivo_enter_system ROOT COMMAND...          COMMAND run as root in the system unpacked at ROOT
#   kivo_check_enter_system ROOT               whether ROOT can be entered here, saying why not
#
# KIVO_REFRESH_SYSTEM=1 makes the tarballs anew; KIVO_DEBIAN_MIRROR names the package source
# (default: mmdebstrap's, http://deb.debian.org/debian). Where a system cannot be made (no package
# source reachable, no mmdebstrap, not root), the functions fail and say why.

source "$(dirname "${BASH_SOURCE[0]}")/progress.sh"

kivo_debian_system() {
  local name=$1 includes=$2 archs=${3:-amd64} cache tarball tool mirror=()
  if [ "$(id -u)" -ne 0 ]; then
    echo "debian-system: making and entering a Debian system needs root (chroot)" >&2
    return 1
  fi
  for tool in mmdebstrap unshare chroot; do
    command -v "$tool" >/dev/null || {
      echo "debian-system: $tool not found: scripts/packages.sh chroot installs it" >&2
      return 1
    }
  done
  cache=${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo_sysinfocache}
  tarball="$cache/debian12-$name-$(printf '%s %s' "$includes" "$archs" | md5sum | cut -c1-8).tar"
  mkdir -p "$cache"
  if [ -f "$tarball" ] && [ -s "$tarball" ] && [ "${KIVO_REFRESH_SYSTEM:-0}" != 1 ]; then
    echo "=== reusing the Debian 12 system $tarball" >&2
    echo "$tarball"
    return 0
  fi
  echo "=== making a minimal Debian 12 system ($archs: $includes) with mmdebstrap into $tarball" \
    "(log: $tarball.log)" >&2
  rm -rf "$tarball.part"
  [ -z "${KIVO_DEBIAN_MIRROR:-}" ] || mirror=("$KIVO_DEBIAN_MIRROR")
  # Its progress lines go to the log, the last of them shown now and then.
  if ! kivo_with_progress "mmdebstrap bookworm ($archs)" "$tarball.log" \
      mmdebstrap --format=tar --variant=apt --architectures="$archs" \
      --include="$includes" bookworm "$tarball.part" ${mirror[@]+"${mirror[@]}"} >&2; then
    tail -n 15 "$tarball.log" >&2
    rm -rf "$tarball.part"
    echo "debian-system: cannot make a Debian 12 system: mmdebstrap bookworm failed (above; is a" \
      "Debian package source reachable?); full log: $tarball.log" >&2
    return 1
  fi
  mv "$tarball.part" "$tarball"
  echo "$tarball"
}

# Whether the system unpacked at ROOT can be entered here (unshare, the mounts, chroot); a failure
# says so, with unshare's or chroot's own line above it.
kivo_check_enter_system() {
  if ! kivo_enter_system "$1" true; then
    echo "debian-system: cannot enter the Debian 12 system at $1: unshare, mount or chroot" \
      "failed (above). In a chroot whose / is not a mount point, unshare cannot make the mounts" \
      "private (\"cannot change root filesystem propagation\"): run this on the machine itself," \
      "in a container, or in a chroot whose root is a mount point (mount --bind DIR DIR)" >&2
    return 1
  fi
}

kivo_enter_system() {
  local root=$1
  shift
  unshare --mount --pid --fork --propagation private bash -c '
    set -e
    sys=$1
    shift
    mount --rbind /dev "$sys/dev"
    mount -t proc proc "$sys/proc"
    exec chroot "$sys" env -u TMPDIR "$@"' bash "$root" "$@"
}
