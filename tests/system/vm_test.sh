#!/usr/bin/env bash
# The service under a real systemd on a real arm64 kernel: builds a Debian
# arm64 root, puts the signed arm64 release, a stand-in for the incident API
# and the checks (tests/system/guest_checks.sh) into an ext4 image, boots it
# in qemu-system-aarch64 without a network device, and reads the verdicts
# from the serial console. The checks run from a oneshot unit at boot, reboot
# the machine once and power it off at the end.
#
# Usage (as root, from the repository):
#   tests/system/vm_test.sh [--suite trixie|bookworm] [--work DIR] [--reuse-root]
#                           [--timeout SECONDS]
#   --suite       the Debian release of the test machine (default trixie)
#   --work        where the root, the image and the console log go
#                 (default build/vm-<suite>; the root is rebuilt unless
#                 --reuse-root finds a finished one there)
#   --timeout     how long the machine may run in all (default 1800 s)
#
# The root is made without emulating more than needed: debootstrap's first
# stage runs natively, and its second stage is driven by the host's shell
# against the root, so only dpkg and the package scripts run under qemu-user,
# through a binfmt_misc entry registered in a user namespace of its own (the
# host's binfmt_misc is not changed).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

suite=trixie work="" reuse=0 vm_timeout=1800
while (($#)); do
  case $1 in
    --suite) suite=$2 && shift 2 ;;
    --work) work=$2 && shift 2 ;;
    --reuse-root) reuse=1 && shift ;;
    --timeout) vm_timeout=$2 && shift 2 ;;
    *)
      echo "usage: $0 [--suite trixie|bookworm] [--work DIR] [--reuse-root] [--timeout SECONDS]" >&2
      exit 2
      ;;
  esac
done
case $suite in
  trixie) libs=libcurl4t64,libssl3t64 ;;
  bookworm) libs=libcurl4,libssl3 ;;
  *) echo "vm test: unknown suite $suite" >&2 && exit 2 ;;
esac
work=$(realpath -m "${work:-build/vm-$suite}")
root=$work/root
mkdir -p "$work"
log() { echo "vm test: $* ($((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
fail() {
  echo "vm test: $*" >&2
  exit 1
}
for tool in debootstrap qemu-system-aarch64 qemu-aarch64-static mkfs.ext4 aarch64-linux-gnu-g++ unshare; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh --vm"
done

# --- The signed release, by the release script, with a throwaway key.
log "building the signed arm64 release"
rel=$work/release
rm -rf "$rel" && mkdir -p "$rel/keys" && chmod 0700 "$rel/keys"
openssl genpkey -algorithm ed25519 -out "$rel/keys/release.pem"
scripts/release.sh --version "v0.0.0-vm.$$" --registry-host registry.tavo-connect.invalid \
  --allow-placeholder --signing-key "$rel/keys/release.pem" --out "$rel" >"$rel/release.log"
openssl pkey -in "$rel/keys/release.pem" -pubout -out "$rel/keys/release.pub"
openssl pkeyutl -verify -pubin -inkey "$rel/keys/release.pub" -rawin -in "$rel/tavo-connect-arm64" \
  -sigfile <(base64 -d "$rel/tavo-connect-arm64.sig") >/dev/null ||
  fail "the release's signature does not verify"
(cd "$rel" && sha256sum -c --quiet tavo-connect-arm64.sha256) || fail "the release's checksum does not verify"

# --- The stand-in API, a static arm64 program.
aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -static \
  -o "$work/receiver" tests/system/receiver.cpp

# --- The Debian root.
if ((reuse)) && [[ -f $root/.tavo-vm-root ]]; then
  log "reusing the $suite root in $root"
else
  log "building a $suite arm64 root"
  rm -rf "$root"
  debootstrap --arch=arm64 --foreign --variant=minbase \
    --include=systemd,systemd-sysv,udev,$libs,ca-certificates,curl,linux-image-arm64,initramfs-tools,kmod \
    "$suite" "$root" http://deb.debian.org/debian >"$work/debootstrap-1.log" 2>&1 ||
    fail "debootstrap's first stage failed: see $work/debootstrap-1.log"
  # Only the kernel modules the virtual machine needs, and no documentation:
  # depmod, the initrd and the package scripts under emulation then take
  # minutes less. dpkg honours this for every package of the second stage.
  mkdir -p "$root/etc/dpkg/dpkg.cfg.d"
  {
    for dir in /lib/modules /usr/lib/modules; do
      echo "path-exclude=$dir/*/kernel/*"
      for keep in fs/ext4 fs/jbd2 fs/mbcache.ko* fs/autofs lib crypto arch drivers/virtio \
        drivers/block/virtio_blk.ko* drivers/char/hw_random; do
        echo "path-include=$dir/*/kernel/$keep*"
      done
    done
    printf 'path-exclude=%s\n' '/usr/share/doc/*' '/usr/share/man/*' '/usr/share/locale/*' '/usr/share/info/*'
    echo 'path-include=/usr/share/doc/*/copyright'
  } >"$root/etc/dpkg/dpkg.cfg.d/tavo-vm"
  # An initrd with only what the virtual disk needs builds in a fraction of
  # the time of the default one.
  mkdir -p "$root/etc/initramfs-tools/conf.d"
  echo MODULES=list >"$root/etc/initramfs-tools/conf.d/tavo-vm"
  printf '%s\n' virtio_pci virtio_blk ext4 crc32c >"$root/etc/initramfs-tools/modules"
  # The second stage, driven from the host: a user namespace that maps the
  # ids one to one, with its own binfmt_misc entry for arm64 executables.
  # `container=lxc` tells debootstrap not to create device nodes (the first
  # stage made them) which the namespace could not.
  sync_fifo=$(mktemp -u) && mkfifo "$sync_fifo"
  unshare --user --mount --pid --net --fork --propagation private bash -c '
    read -r _ <"$0"
    mount -t proc proc /proc
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf "%s" ":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F" \
      >/proc/sys/fs/binfmt_misc/register
    exec env container=lxc DEBOOTSTRAP_DIR="$1/debootstrap" \
      debootstrap --second-stage --second-stage-target="$1"' "$sync_fifo" "$root" \
    >"$work/debootstrap-2.log" 2>&1 &
  ns=$!
  sleep 0.5
  echo "0 0 65536" >"/proc/$ns/uid_map"
  echo "0 0 65536" >"/proc/$ns/gid_map"
  echo go >"$sync_fifo"
  rm -f "$sync_fifo"
  wait "$ns" || fail "debootstrap's second stage failed: see $work/debootstrap-2.log"
  touch "$root/.tavo-vm-root"
  log "root built"
fi

# --- What the test machine runs.
install -d "$root/opt/tavo-vm"
install -m 0755 "$rel/tavo-connect-arm64" "$root/opt/tavo-vm/tavo-connect"
install -m 0755 "$work/receiver" "$root/opt/tavo-vm/receiver"
install -m 0755 tests/system/guest_checks.sh "$root/opt/tavo-vm/guest_checks.sh"
install -D -m 0755 tests/system/systemctl_recorder.sh "$root/opt/tavo-vm/recorder/systemctl"
rm -rf "$root/var/lib/tavo-vm" "$root/usr/local/bin/tavo-connect" "$root/etc/norvel-tavo-connect.json"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
echo tavo-vm >"$root/etc/hostname"
printf '127.0.0.1 localhost\n::1 localhost\n127.0.1.1 tavo-vm\n' >"$root/etc/hosts"
mkdir -p "$root/var/log/journal" "$root/etc/systemd/system.conf.d"
printf '[Manager]\nShowStatus=no\n' >"$root/etc/systemd/system.conf.d/tavo-vm.conf"
cat >"$root/etc/systemd/system/tavo-vm-check.service" <<'EOF'
[Unit]
Description=tavo-connect system checks
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/opt/tavo-vm/guest_checks.sh
StandardOutput=tty
StandardError=journal
TTYPath=/dev/ttyAMA0
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/tavo-vm-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# Nothing else on the console, nothing that wakes up on a timer meanwhile.
for unit in serial-getty@ttyAMA0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer \
  dpkg-db-backup.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-firstboot.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -1)
[[ -f $kernel && -f $initrd ]] || fail "no kernel or initrd in $root/boot"
cp "$kernel" "$work/vmlinuz" && cp "$initrd" "$work/initrd.img"

# --- The disk image.
image=$work/disk.img
rm -f "$image"
size_mb=$(($(du -sm "$root" | cut -f1) + 768))
truncate -s "${size_mb}M" "$image"
mkfs.ext4 -q -F -L tavo-vm -d "$root" "$image"
log "image of ${size_mb} MiB made"

# --- Boot it; the console log carries the verdicts.
console=$work/console.log
log "booting (at most $vm_timeout s)"
status=0
timeout --kill-after=10 "$vm_timeout" qemu-system-aarch64 -M virt -cpu cortex-a72 -m 2048 -smp 2 \
  -nographic -nic none -device virtio-rng-pci \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -drive "file=$image,format=raw,if=virtio" \
  -append "root=/dev/vda rw console=ttyAMA0 quiet loglevel=3 systemd.show_status=0" \
  </dev/null >"$console" 2>&1 || status=$?
log "the machine stopped (status $status)"

tr -d '\r' <"$console" | grep -a '^TAVO-VM: ' | sed 's/^TAVO-VM: /  /' || true
done_line=$(tr -d '\r' <"$console" | grep -a '^TAVO-VM: DONE ' | tail -1 || true)
((status != 124 && status != 137)) || fail "the machine did not power off within $vm_timeout s: see $console"
[[ -n $done_line ]] || fail "the checks did not finish: see $console"
# The closing line in the form test runners read (the suite is in the log above).
echo "vm-test: ${done_line#TAVO-VM: DONE }"
[[ $done_line =~ \ 0\ failed$ ]] || exit 1
