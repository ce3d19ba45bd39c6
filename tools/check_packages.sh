#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of debian/ and checks them on this machine, as a user gets
# them:
#   1. the packages, built with dpkg-buildpackage -b from a copy of the sources in a
#      temporary directory (the checkout and its build directories are not touched);
#   2. lintian: no error (warnings are printed);
#   3. installed with apt, then an example of examples/ built against the installed files
#      through pkg-config and through find_package(zq_scanner) (no build tree on any path)
#      and run against the virtual scanner of zq-scanner-tools, and the Python binding
#      imported from the system's python3 and run against a virtual serial scanner;
#      the daemon zqscand: its user and groups made, its units passing systemd-analyze
#      verify, and the installed program run in the foreground (as systemd's Type=notify
#      sees it) and socket-activated (as zqscand.socket starts it), answering over its
#      socket, and stopping on SIGTERM;
#   4. purged: nothing of theirs is left (the user zqscand stays, as Debian keeps system
#      users; the check removes it again when it made it).
# Installs what it needs (debhelper, lintian, dh-python, ...) through tools/install_deps.sh.
# Needs root (or sudo), as it installs the packages system-wide. SDK packages that are
# installed already are saved first (dpkg-repack), purged for the check and installed
# again at the end, so the machine ends as it was; when they cannot be saved, the check
# is skipped (exit code 77) and nothing is changed.
#   tools/check_packages.sh [work dir]   (default: a temporary directory, removed at the end)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(libzq-scanner1 libzq-scanner-dev zq-scanner-tools python3-zqdevice zqscand)

fail() {
    echo "check_packages: FAIL: $*" >&2
    exit 1
}
step() { echo "=== check_packages: $*"; }
known_to_dpkg() { # <package>: installed, or its configuration left behind
    dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

"$root/tools/install_deps.sh" --demo debhelper dpkg-dev fakeroot lintian build-essential \
    pkg-config dh-python python3 pybuild-plugin-pyproject python3-setuptools python3-wheel \
    libsystemd-dev nlohmann-json3-dev systemd socat

if [ -n "${1:-}" ]; then
    work=$(mkdir -p "$1" && cd "$1" && pwd)
    rm -rf "${work:?}"/*
else
    work=$(mktemp -d)
fi
installed=0
saved=()
# The daemon's system user, made by the package (sysusers.d) and, as Debian does, kept
# after the purge: removed again at the end when it was not there before.
user_before=0
getent passwd zqscand >/dev/null && user_before=1
remove_user() {
    if [ "$user_before" = 0 ] && getent passwd zqscand >/dev/null; then
        $sudo userdel zqscand >/dev/null 2>&1 || true
    fi
    if [ "$user_before" = 0 ] && getent group zqscand >/dev/null; then
        $sudo groupdel zqscand >/dev/null 2>&1 || true
    fi
}
cleanup() {
    if [ "$installed" = 1 ]; then
        apt_get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    fi
    remove_user
    if [ ${#saved[@]} -gt 0 ]; then
        echo "check_packages: installing again what was installed before: ${saved[*]##*/}"
        apt_get install -y -qq --no-install-recommends --allow-downgrades "${saved[@]}" \
            >"$work/restore.log" 2>&1 || {
            echo "check_packages: could not install ${saved[*]##*/} again" \
                "(kept in $work/saved): $(tail -n 5 "$work/restore.log")" >&2
            return
        }
    fi
    [ -n "${1:-}" ] || rm -rf "$work"
}
trap 'cleanup "${1:-}"' EXIT

# SDK packages installed already (a developer's machine): saved as they are, then purged
# so the check sees a machine without them; cleanup installs the saved ones again.
present=()
for p in "${packages[@]}"; do
    if known_to_dpkg "$p"; then present+=("$p"); fi
done
if [ ${#present[@]} -gt 0 ]; then
    step "saving the installed ${present[*]} (dpkg-repack), to install them again at the end"
    if ! "$root/tools/install_deps.sh" --demo dpkg-repack >"$work/repack.log" 2>&1; then
        echo "check_packages: skipped: ${present[*]} installed, and dpkg-repack cannot be had" \
            "to save them; purge them to run the check" >&2
        exit 77
    fi
    mkdir -p "$work/saved"
    for p in "${present[@]}"; do
        if dpkg-query -W -f '${db:Status-Status}' "$p" | grep -qx installed; then
            (cd "$work/saved" && $sudo dpkg-repack "$p") >>"$work/repack.log" 2>&1 || {
                echo "check_packages: skipped: dpkg-repack could not save $p" \
                    "($(tail -n 3 "$work/repack.log")); purge it to run the check" >&2
                rm -rf "$work/saved"
                exit 77
            }
        fi
    done
    shopt -s nullglob
    saved=("$work"/saved/*.deb)
    shopt -u nullglob
    apt_get purge -y -qq "${present[@]}" >"$work/purge-before.log" 2>&1 ||
        fail "apt-get purge ${present[*]} failed: $(tail -n 20 "$work/purge-before.log")"
fi

# ---- 1. build ----
step "building the packages in $work"
mkdir -p "$work/src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./debian/.debhelper \
    --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
# With the system's own tools only, as a build machine has them: a python3 of another
# installation first on the PATH (pyenv, say) lacks the Debian modules pybuild needs.
(cd "$work/src" && env -u PYTHONPATH -u PYTHONHOME PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 ||
    fail "dpkg-buildpackage failed: $(tail -n 30 "$work/build.log")"
changes=$(ls "$work"/zq-scanner_*.changes)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
debs=()
for p in "${packages[@]}"; do
    deb=$(ls "$work/${p}_${version}_"*.deb 2>/dev/null) || fail "no $p package of version $version"
    debs+=("$deb")
    echo "$(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '{print "    " $6 ($7 ? " " $7 " " $8 : "")}'
done

# ---- 2. lintian ----
step "lintian"
lintian --fail-on error --tag-display-limit 0 "$changes" | tee "$work/lintian.log" ||
    fail "lintian reports errors"
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi

# ---- 3. install, build and run an example against the installed files ----
step "installing ${packages[*]}"
installed=1
apt_get install -y -qq --no-install-recommends "${debs[@]}" \
    >"$work/install.log" 2>&1 || fail "apt-get install failed: $(tail -n 20 "$work/install.log")"
declare -A owned
for p in "${packages[@]}"; do
    while IFS= read -r f; do owned[$f]=$p; done < <(dpkg-query -L "$p")
done
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for f in "/usr/lib/$multiarch/libzq_hidpos.so.1" "/usr/lib/$multiarch/libzq_uart.so.1" \
    "/usr/lib/$multiarch/libzq_device.so.2" /usr/include/zq/zq_scanner.h /usr/include/zq/zq_device.h \
    /usr/share/man/man3/zq_device.3.gz /usr/share/man/man3/zq_scanner.3.gz \
    /usr/share/doc/libzq-scanner-dev/examples/device_scan.c /usr/bin/zqscan \
    /usr/lib/python3/dist-packages/zqdevice/__init__.py \
    /usr/lib/python3/dist-packages/zqdevice/aio.py /usr/lib/python3/dist-packages/zqdevice/service.py \
    "/usr/lib/$multiarch/pkgconfig/zq_hidpos.pc" "/usr/lib/$multiarch/cmake/zq_scanner/zq_scannerConfig.cmake" \
    /usr/bin/zq_virtual_scanner /usr/bin/zq_run_with_virtual_scanner \
    "/usr/lib/$multiarch/zq/libzq_virtual_hidraw.so" /usr/lib/udev/rules.d/70-zq-scanner.rules \
    /usr/sbin/zqscand /lib/systemd/system/zqscand.service /lib/systemd/system/zqscand.socket \
    /usr/lib/sysusers.d/zqscand.conf /etc/zq/zqscand.conf /usr/share/man/man8/zqscand.8.gz \
    /usr/share/man/man5/zqscand.conf.5.gz /usr/share/man/man7/zqscand.7.gz; do
    if [ -z "${owned[$f]:-}" ] || [ ! -e "$f" ]; then fail "$f is not installed by the packages"; fi
done

# Nothing of a build tree or another prefix on the paths: the system's own directories only.
clean_env=(env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH -u LD_LIBRARY_PATH -u LD_PRELOAD
    -u ZQ_VIRTUAL_HIDRAW_LIB -u CPATH -u C_INCLUDE_PATH -u LIBRARY_PATH)
app=$work/app
mkdir -p "$app"
pc_libdir=$(realpath -m "$("${clean_env[@]}" pkg-config --variable=libdir zq_hidpos)")
[ "$pc_libdir" = "/usr/lib/$multiarch" ] ||
    fail "pkg-config finds zq_hidpos in $pc_libdir ($("${clean_env[@]}" pkg-config --path zq_hidpos))"
# shellcheck disable=SC2046
"${clean_env[@]}" cc -Wall -Werror -o "$app/hidpos_scan-pc" "$work/src/examples/hidpos_scan.c" \
    $("${clean_env[@]}" pkg-config --cflags --libs zq_hidpos) || fail "hidpos_scan does not build with pkg-config"
"${clean_env[@]}" cmake -S "$work/src/examples" -B "$app/cmake" >"$app/cmake.log" 2>&1 ||
    fail "the examples' find_package(zq_scanner) failed: $(tail -n 20 "$app/cmake.log")"
grep -q "zq_scanner_DIR:PATH=/usr/lib/$multiarch/cmake/zq_scanner$" "$app/cmake/CMakeCache.txt" ||
    fail "find_package found $(grep zq_scanner_DIR "$app/cmake/CMakeCache.txt")"
"${clean_env[@]}" cmake --build "$app/cmake" >"$app/build.log" 2>&1 ||
    fail "the examples do not build: $(tail -n 20 "$app/build.log")"
for program in "$app/hidpos_scan-pc" "$app/cmake/hidpos_scan" "$app/cmake/uart_scan" "$app/cmake/device_scan"; do
    [ -x "$program" ] || fail "$program was not built"
    lib=$(ldd "$program" | sed -n 's/.*libzq_[a-z]*\.so\.[0-9]* => \([^ ]*\).*/\1/p')
    case "$lib" in
        "/usr/lib/$multiarch/"libzq_*.so.[0-9]* | "/lib/$multiarch/"libzq_*.so.[0-9]*) ;;
        *) fail "$program loads '$lib'" ;;
    esac
done
for program in "$app/hidpos_scan-pc" "$app/cmake/hidpos_scan"; do
    got=$("${clean_env[@]}" zq_run_with_virtual_scanner "$program" 2.5 2>/dev/null) ||
        fail "$program failed: $got"
    case "$got" in
        *"trigger mode: 0"*"barcode type 3: ABC"*done) ;;
        *) fail "$program printed: $got" ;;
    esac
done
echo "hidpos_scan, built with pkg-config and with find_package, read barcodes from the virtual scanner"

# The Python binding, as the system's python3 finds it (nothing of the source tree on any
# path), against a virtual serial scanner of zq-scanner-tools.
got=$(cd / && "${clean_env[@]}" -u PYTHONPATH -u ZQDEVICE_LIBRARY /usr/bin/python3 -I - <<'PYTHON' 2>&1
import subprocess
import zqdevice

scanner = subprocess.Popen(["zq_virtual_scanner", "--pty", "--quiet"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    pty = scanner.stdout.readline().strip()
    with zqdevice.open_serial(pty) as dev:
        dev.set_beep_volume(42)
        volume = dev.get_beep_volume()
    with open("/proc/self/maps") as maps:
        lib = sorted({line.split()[-1] for line in maps if "libzq_device" in line})
    print(zqdevice.__file__, *lib, "volume", volume)
finally:
    scanner.terminate()
    scanner.wait()
PYTHON
) || fail "the installed zqdevice failed: $got"
case "$got" in
    "/usr/lib/python3/dist-packages/zqdevice/__init__.py /usr/lib/$multiarch/libzq_device.so."*" volume 42" | \
        "/usr/lib/python3/dist-packages/zqdevice/__init__.py /lib/$multiarch/libzq_device.so."*" volume 42") ;;
    *) fail "the installed zqdevice printed: $got" ;;
esac
echo "zqdevice, imported by /usr/bin/python3, set and read a setting of the virtual scanner"

# zqscand: the configuration is a conffile, the user and its groups are there, the socket
# is enabled, and systemd takes the units as they are installed.
dpkg-query -W -f '${Conffiles}\n' zqscand | grep -q '^ /etc/zq/zqscand.conf ' ||
    fail "/etc/zq/zqscand.conf is not a conffile of zqscand"
getent group zqscand >/dev/null || fail "the package made no group zqscand"
groups=" $(id -nG zqscand 2>/dev/null) " || fail "the package made no user zqscand"
for g in zqscand plugdev dialout; do
    case "$groups" in *" $g "*) ;; *) fail "the user zqscand is not in $g (groups:$groups)" ;; esac
done
[ -L /etc/systemd/system/sockets.target.wants/zqscand.socket ] ||
    fail "zqscand.socket is not enabled after the install"
systemd-analyze verify /lib/systemd/system/zqscand.socket /lib/systemd/system/zqscand.service \
    >"$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify: $(cat "$work/verify.log")"

# The installed daemon, run as root: once in the foreground with the installed (commented)
# configuration, which holds no serial scanner, and once socket-activated as
# zqscand.socket starts it, with a virtual serial scanner of zq-scanner-tools configured.
# Each time it says READY=1 and STOPPING=1 to a notify socket as it would to systemd,
# answers on its socket through socat (as zqscand(7) shows) and exits 0 on SIGTERM.
got=$(cd / && "${clean_env[@]}" -u NOTIFY_SOCKET -u LISTEN_FDS -u LISTEN_PID \
    /usr/bin/python3 -I - "$work/daemon" <<'PYTHON' 2>&1
import glob, json, os, signal, socket, stat, subprocess, sys, time

work = sys.argv[1]
os.makedirs(work)
patience = 30  # seconds before a daemon that does not answer counts as hung
started = []  # the processes started here, killed when the check fails
log_of = []  # the daemons' logs, the last one's shown when a request fails


def fail(what, log=None):
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()
    if log is not None:
        with open(log) as f:
            what += "; its log:\n" + f.read()
    sys.exit(what)


def request(sock, line):
    # The way zqscand(7) shows it: echo ... | socat -t 5 - UNIX-CONNECT:<socket>, but with
    # the patience of the check (socat ends as soon as the daemon has answered and closed).
    try:
        done = subprocess.run(["socat", "-t", str(patience), "-", "UNIX-CONNECT:" + sock],
                              input=line + "\n", capture_output=True, text=True,
                              timeout=2 * patience)
    except subprocess.TimeoutExpired:
        fail(f"socat {sock} <<< {line}: no answer", log_of[-1])
    if done.returncode != 0 or not done.stdout.endswith("\n"):
        fail(f"socat {sock} <<< {line}: exit {done.returncode}: {done.stdout}{done.stderr}",
             log_of[-1])
    return json.loads(done.stdout.splitlines()[0])


class Daemon:
    def __init__(self, name, argv):
        self.log = os.path.join(work, name + ".log")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(work, name + ".notify")
        self.notify.bind(path)
        self.notify.settimeout(patience)
        env = dict(os.environ, NOTIFY_SOCKET=path)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        started.append(self.process)
        log_of.append(self.log)

    def expect(self, word):
        while True:
            try:
                message = self.notify.recv(4096).decode()
            except socket.timeout:
                fail(f"no {word} from zqscand within {patience} s", self.log)
            if word in message.split("\n"):
                return

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.expect("STOPPING=1")
        try:
            code = self.process.wait(patience)
        except subprocess.TimeoutExpired:
            fail("zqscand did not exit on SIGTERM", self.log)
        if code != 0:
            fail(f"zqscand exited {code} on SIGTERM", self.log)


# 1. In the foreground, the socket made by the daemon itself.
sock = os.path.join(work, "zqscand.sock")
d = Daemon("foreground", ["/usr/sbin/zqscand", "--foreground", "--socket", sock])
d.expect("READY=1")
mode = os.stat(sock).st_mode
if not stat.S_ISSOCK(mode) or stat.S_IMODE(mode) != 0o660:
    fail(f"{sock} is mode {oct(mode)}, not a socket of mode 0660")
reply = request(sock, '{"id":1,"cmd":"list"}')
if reply.get("id") != 1 or reply.get("ok") is not True or not isinstance(reply.get("result"), list):
    fail(f"list answered {reply}", d.log)
# No serial scanner in the installed configuration; HID-POS scanners only where the
# machine has hidraw devices.
kinds = {s.get("kind") for s in reply["result"]}
if (glob.glob("/sys/class/hidraw/*") and kinds - {"hidpos"}) or \
        (not glob.glob("/sys/class/hidraw/*") and reply["result"]):
    fail(f"list answered {reply}", d.log)
d.stop()

# 2. Socket-activated: systemd-socket-activate listens, as zqscand.socket does, and starts
# the daemon on the first connection; --socket is not used then.
virtual = subprocess.Popen(["zq_virtual_scanner", "--pty", "--quiet"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    pty = virtual.stdout.readline().strip()
    config = os.path.join(work, "zqscand.conf")
    with open(config, "w") as f:
        f.write(f"[serial virtual]\nport = {pty}\n")
    sock = os.path.join(work, "activated.sock")
    unused = os.path.join(work, "unused.sock")
    d = Daemon("activated", ["systemd-socket-activate", "--listen", sock,
                             "--setenv", "NOTIFY_SOCKET", "/usr/sbin/zqscand", "--foreground",
                             "--config", config, "--socket", unused])
    deadline = time.monotonic() + patience
    while not os.path.exists(sock):
        if time.monotonic() > deadline or d.process.poll() is not None:
            fail(f"systemd-socket-activate made no {sock}", d.log)
        time.sleep(0.05)
    reply = request(sock, '{"id":"first","cmd":"list"}')
    d.expect("READY=1")
    while True:
        listed = [(s.get("name"), s.get("kind"), s.get("path")) for s in reply.get("result", [])]
        if reply.get("id") != "first" or listed != [("virtual", "serial", pty)]:
            fail(f"list answered {reply}", d.log)
        if reply["result"][0].get("connected") is True:
            break
        if time.monotonic() > deadline:
            fail(f"the virtual scanner is not connected: {reply}", d.log)
        time.sleep(0.1)
        reply = request(sock, '{"id":"first","cmd":"list"}')
    reply = request(sock, '{"id":2,"cmd":"get","scanner":"virtual","setting":"volume"}')
    if reply.get("id") != 2 or reply.get("ok") is not True or not isinstance(reply.get("result"), int):
        fail(f"get volume answered {reply}", d.log)
    if os.path.exists(unused):
        fail(f"the socket-activated daemon made {unused} too", d.log)
    d.stop()
finally:
    virtual.terminate()
    virtual.wait()
print("zqscand ready, answered and stopped")
PYTHON
) || fail "the installed zqscand: $got"
[ "$got" = "zqscand ready, answered and stopped" ] || fail "the installed zqscand printed: $got"
echo "zqscand, installed, ran in the foreground and socket-activated, listed its scanners" \
    "over its socket and stopped on SIGTERM"

# ---- 4. purge: nothing left ----
step "purging ${packages[*]}"
apt_get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 ||
    fail "apt-get purge failed: $(tail -n 20 "$work/purge.log")"
installed=0
for p in "${packages[@]}"; do
    if known_to_dpkg "$p"; then fail "$p is still known to dpkg after the purge"; fi
done
[ ! -e /etc/systemd/system/sockets.target.wants/zqscand.socket ] ||
    fail "zqscand.socket is still enabled after the purge"
remove_user
for f in "${!owned[@]}"; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    # A directory, or a link of a merged /usr to one (/lib: zqscand's units are in
    # /lib/systemd/system).
    if [ -d "$f" ] && { ! [ -L "$f" ] || [ "$(readlink -f "$f")" = "/usr$f" ]; }; then
        # A directory stays only while another package or other files use it.
        dpkg-query -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ] ||
            fail "the purge left the empty directory $f"
    else
        fail "the purge left $f (from ${owned[$f]})"
    fi
done
echo "purged: no file of the packages is left"
step "the packages $version build, pass lintian, install, serve an application and purge cleanly"
