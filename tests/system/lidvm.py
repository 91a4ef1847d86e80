"""The lid checks: a container has no lid, and this host's kernel may lack uinput, so they boot
the cached rootfs with Debian's kernel as a qemu guest (software emulation: nested
virtualisation is not to be relied on), where a uinput SW_LID device is tagged by the real udevd
and watched by the real logind. guest/lid.py runs the checks inside and leaves its PASS/FAIL
lines in a shared folder."""

import hashlib
import os
import pathlib
import shutil
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
TIMEOUT = int(os.environ.get("RODUVERA_SYSTEM_VM_TIMEOUT", "900"))

# The guest's disk: the rootfs seen through an overlay that adds an fstab, a shorter lid
# hold-off after boot (logind ignores the lid for 30 s by default) and the unit that mounts the
# shares, runs the checks and powers off. The rootfs itself stays as it is.
RECIPE = r'''
set -euo pipefail
rootfs=$1 img=$2
tmp=$(mktemp -d /tmp/roduvera-lid-image.XXXXXX)
trap 'umount "$tmp/merged" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/upper" "$tmp/work" "$tmp/merged"
mount -t overlay lid-image -o "lowerdir=$rootfs,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/merged"
cd "$tmp/merged"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >etc/fstab
mkdir -p etc/systemd/logind.conf.d
printf '[Login]\nHoldoffTimeoutSec=5s\n' >etc/systemd/logind.conf.d/lid-checks.conf
cat >etc/systemd/system/lid-checks.service <<'UNIT'
[Unit]
Description=roduvera lid checks
After=systemd-logind.service systemd-udevd.service dbus.service systemd-user-sessions.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'for t in system product out; do mkdir -p /mnt/$t && mount -t 9p -o trans=virtio,version=9p2000.L $t /mnt/$t || exit 1; done; exec /usr/bin/python3 /mnt/system/guest/lid.py'
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/lid-checks.service etc/systemd/system/multi-user.target.wants/
cd /
mke2fs -q -t ext4 -d "$tmp/merged" "$img.tmp" 3G
mv "$img.tmp" "$img"
'''


def image(rootfs, rootfs_stamp, out):
    """The guest's disk image beside the rootfs, made anew when the rootfs or the recipe
    changed."""
    img = rootfs.with_name(rootfs.name + ".img")
    stamp_file = img.with_name(img.name + ".stamp")
    stamp = hashlib.sha256((rootfs_stamp + RECIPE).encode()).hexdigest()
    if img.exists() and stamp_file.exists() and stamp_file.read_text() == stamp:
        return img
    stamp_file.unlink(missing_ok=True)
    with open(out / "lid-image.log", "w") as log:
        subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
                        RECIPE, "recipe", str(rootfs), str(img)], stdout=log,
                       stderr=subprocess.STDOUT, check=True)
    stamp_file.write_text(stamp)
    return img


def run(rootfs, rootfs_stamp, deb, out, report):
    if not shutil.which("qemu-system-x86_64"):
        report.check("the lid checks in a qemu guest", False,
                     "no qemu-system-x86_64 (scripts/setup.sh installs it)")
        return
    img = image(rootfs, rootfs_stamp, out)
    kernel = sorted((rootfs / "boot").glob("vmlinuz-*"))[-1]
    initrd = sorted((rootfs / "boot").glob("initrd.img-*"))[-1]
    shared = out / "lid"
    shared.mkdir(exist_ok=True)

    def share(path, tag, extra=""):
        return ["-virtfs", f"local,path={path},mount_tag={tag},security_model=none{extra}"]

    print(f"lid checks: booting {kernel.name} under qemu (TCG)", flush=True)
    command = ["qemu-system-x86_64", "-accel", "tcg,thread=multi",
               "-smp", str(min(4, os.cpu_count() or 1)), "-m", "2048", "-no-reboot",
               "-snapshot", "-display", "none", "-vga", "none", "-nic", "none",
               "-monitor", "none", "-serial", f"file:{out / 'lid-serial.log'}",
               "-kernel", str(kernel), "-initrd", str(initrd),
               "-append", "root=/dev/vda rw console=ttyS0 quiet systemd.show_status=0",
               "-drive", f"file={img},if=virtio,format=raw",
               *share(HERE, "system", ",readonly=on"), *share(deb.parent, "product", ",readonly=on"),
               *share(shared, "out")]
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        report.check("the qemu guest finishes the lid checks", False,
                     f"not within {TIMEOUT} s; see {out / 'lid-serial.log'}")
    results = shared / "results.txt"
    lines = results.read_text().splitlines() if results.exists() else []
    for line in lines:
        kind, _, rest = line.partition("  ")
        name, _, detail = rest.partition(" — ")
        report.check(f"lid guest: {name}", kind == "PASS", detail)
    if not lines:
        report.check("the qemu guest ran the lid checks", False, f"see {out / 'lid-serial.log'}")
