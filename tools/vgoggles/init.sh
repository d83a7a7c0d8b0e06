#!/bin/busybox sh
# First process of the virtual goggles. It brings the board up the way the goggles' firmware
# does before their boot hook runs: the SD card at /record, the internal flash (holding the
# hook) at /local, memory at /tmp, the Wi-Fi address 192.168.42.1; then it runs the hook and
# hands the console to a shell. The host reads the console, so every step it waits for prints
# one "vgoggles:" line.
#
# Kernel command line words read here:
#   vg.fs=vfat|exfat    file system of both disks
#   vg.provision=1      copy the manager and the hook from /payload onto blank disks, power off
#   vg.inventory=1      print every file of both disks with its SHA-256 before the hook runs
#   vg.hook=0           do not run the boot hook
#   vg.relay=PORT       relay PORT on the Wi-Fi address to the manager's loopback port: the
#                       manager listens on loopback at once but joins the Wi-Fi address only on
#                       its first retry, 5 s later, which tests need not wait for

/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin /proc /sys /dev /tmp /record /local
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777,size=64m tmpfs /tmp

fs=vfat provision=0 inventory=0 hook=1 relay=
for w in $(cat /proc/cmdline); do
    case $w in
        vg.fs=*) fs=${w#vg.fs=} ;;
        vg.provision=*) provision=${w#vg.provision=} ;;
        vg.inventory=*) inventory=${w#vg.inventory=} ;;
        vg.hook=*) hook=${w#vg.hook=} ;;
        vg.relay=*) relay=${w#vg.relay=} ;;
    esac
done

# Modules in dependency order, as the host listed them.
while read -r m; do
    insmod "/lib/modules/$m" 2>/dev/null
done </lib/modules/order

halt_now() {
    sync
    echo "vgoggles: power off"
    poweroff -f
}

# The disks appear once their drivers probed; they are told apart by label, not by probe order.
find_disk() {
    i=0
    while [ $i -lt 50 ]; do
        d=$(findfs "LABEL=$1" 2>/dev/null) && [ -b "$d" ] && { echo "$d"; return 0; }
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}
card=$(find_disk SVKCARD) || { echo "vgoggles: no SD card"; halt_now; }
flash=$(find_disk SVKLOCAL) || { echo "vgoggles: no internal flash"; halt_now; }
mount -t "$fs" "$card" /record || { echo "vgoggles: cannot mount the SD card ($fs)"; halt_now; }
mount -t "$fs" "$flash" /local || { echo "vgoggles: cannot mount the internal flash ($fs)"; halt_now; }
echo "vgoggles: mounted $fs"

if [ "$provision" = 1 ]; then
    mkdir -p /record/sarvik/manager /record/sarvik/apps /record/sarvik/data /local/shell
    cp /payload/svkmgr /record/sarvik/manager/svkmgr
    cp /payload/run.sh /local/shell/run.sh
    chmod 755 /record/sarvik/manager/svkmgr /local/shell/run.sh
    # Without it the manager waits 15 s for the goggles' own screen before it listens.
    echo 0 >/record/sarvik/data/boot_delay
    umount /record
    umount /local
    echo "vgoggles: provisioned"
    halt_now
fi

if [ "$inventory" = 1 ]; then
    echo "vgoggles: inventory begin"
    find /record /local -type f -exec sha256sum {} + 2>&1
    echo "vgoggles: inventory end"
fi

ip link set lo up
ip link set eth0 up 2>/dev/null
ip addr add 192.168.42.1/24 dev eth0 2>/dev/null
ip route add default via 192.168.42.2 2>/dev/null

[ -n "$relay" ] && nc -ll -p "$relay" -e nc 127.0.0.1 8080 &

if [ "$hook" = 1 ]; then
    sh /local/shell/run.sh
    echo "vgoggles: hook exit $?"
fi
echo "vgoggles: ready"

# The console stays a root shell, as on the goggles' serial port; leaving it powers off.
setsid cttyhack sh
halt_now
