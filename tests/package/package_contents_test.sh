#!/usr/bin/env bash
# Builds the Debian package of the build tree given as $1 and checks it from
# the outside: its control data (dpkg-deb -I: fields, Depends: covering every
# library the programs load, maintainer scripts, conffiles) and its files
# (dpkg-deb -c: exactly the expected files, nothing else), then the
# extracted files themselves (settings, desktop entries, icons, units,
# versions).
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --build "$build" --target package >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: the package could not be built"
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/marvixshop_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $deb"; exit 1; }
echo "package: $deb, $(stat -c %s "$deb") bytes"

# The programs of the tree: every executable named marvixshop or
# marvixshop-* that the build put at its top (new tools included).
programs=()
for f in "$build"/marvixshop "$build"/marvixshop-*; do
    [ -f "$f" ] && [ -x "$f" ] && [[ "$(basename "$f")" =~ ^marvixshop(-[a-z0-9-]+)?$ ]] &&
        programs+=("$(basename "$f")")
done
[ ${#programs[@]} -ge 2 ] || fail "no programs found in $build"

# --- control data -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = marvixshop ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends:"
dpkg-deb -I "$deb" >"$work/info"
for script in postinst prerm postrm conffiles; do
    grep -q "^ *[0-9]* bytes, *[0-9]* lines *\*\? *$script\b" "$work/info" || fail "no $script in the control archive"
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
    sh -n "$work/control/$script" || fail "$script: shell syntax"
    ! grep -q '@[A-Z_]*@' "$work/control/$script" || fail "$script: unreplaced @...@"
done
[ "$(cat "$work/control/conffiles")" = /etc/marvixshop/service.ini ] ||
    fail "conffiles: $(cat "$work/control/conffiles")"
grep -q "marvixshop-hosts.socket" "$work/control/postinst" || fail "postinst does not enable the hosts socket"
grep -q "marvixshop-upgrade.socket" "$work/control/postinst" || fail "postinst does not enable the installation socket"
grep -q "udevadm control --reload-rules" "$work/control/postinst" || fail "postinst does not reload udev"
grep -q "rm -rf /etc/marvixshop" "$work/control/postrm" || fail "postrm does not remove the settings on purge"

# --- files ------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print "/" $6 ($7 == "->" ? " -> " $8 : "") }' |
    sort >"$work/files"
{
    echo /etc/marvixshop/service.ini
    echo /lib/systemd/system/marvixshop-hosts.service
    echo /lib/systemd/system/marvixshop-hosts.socket
    echo /lib/systemd/system/marvixshop-upgrade.service
    echo /lib/systemd/system/marvixshop-upgrade.socket
    echo /lib/udev/rules.d/70-marvixshop.rules
    for p in "${programs[@]}"; do
        echo "/usr/bin/$p -> ../lib/marvixshop/$p"
        echo "/usr/lib/marvixshop/$p"
    done
    echo /usr/lib/marvixshop/installed.ini
    echo /usr/lib/marvixshop/webext/libmarvixshop-webext.so
    echo /usr/share/applications/marvixshop.desktop
    echo /usr/share/doc/marvixshop/README.md
    for s in 16 22 24 32 48 64 128 256; do
        echo "/usr/share/icons/hicolor/${s}x${s}/apps/marvixshop.png"
    done
    echo /usr/share/icons/hicolor/scalable/apps/marvixshop.svg
    echo /usr/share/marvixshop/autostart/marvixshop.desktop
} | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/files" >"$work/files.diff"; then
    cat "$work/files.diff"
    fail "the package's files differ from the expected list (- missing, + not expected)"
fi

# --- the extracted files -----------------------------------------------------
x="$work/root"
dpkg-deb -x "$deb" "$x"

# Depends: covers the package of every library a program or the extension
# loads (dpkg-shlibdeps ran).
for elf in "$x"/usr/lib/marvixshop/marvixshop* "$x"/usr/lib/marvixshop/webext/*.so; do
    for lib in $(objdump -p "$elf" | awk '/NEEDED/ { print $2 }'); do
        path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
        [ -n "$path" ] || { fail "$(basename "$elf"): $lib not found"; continue; }
        owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null)
        owner=${owner%%:*}
        [ -n "$owner" ] || { fail "$lib: no package owns $path"; continue; }
        [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
            fail "$(basename "$elf") loads $lib of $owner, which Depends: lacks"
    done
done

for p in "${programs[@]}"; do
    out=$("$x/usr/lib/marvixshop/$p" --version 2>&1)
    [[ "$out" == "$p $version "* ]] || fail "$p --version: $out"
    file -b "$x/usr/lib/marvixshop/$p" | grep -q "stripped" && ! file -b "$x/usr/lib/marvixshop/$p" | grep -q "not stripped" ||
        fail "$p is not stripped"
done

grep -qx "serviceIni=/etc/marvixshop/service.ini" "$x/usr/lib/marvixshop/installed.ini" ||
    fail "installed.ini does not name /etc/marvixshop/service.ini"
grep -qx "hostsService=/run/marvixshop/hosts.sock" "$x/etc/marvixshop/service.ini" ||
    fail "service.ini does not ask the hosts service"
! grep -q '@[A-Z_]*@' "$x/etc/marvixshop/service.ini" "$x"/lib/systemd/system/* "$x"/usr/share/applications/* ||
    fail "unreplaced @...@ in an installed file"

desktop="$x/usr/share/applications/marvixshop.desktop"
autostart="$x/usr/share/marvixshop/autostart/marvixshop.desktop"
grep -qx "Name=Marvix发单商户端" "$desktop" || fail "desktop entry: Name"
grep -q "^Comment\[zh_CN\]=" "$desktop" && grep -q "^Comment=" "$desktop" || fail "desktop entry: comments"
grep -qx "Categories=Office;Finance;" "$desktop" || fail "desktop entry: Categories"
grep -qx "Icon=marvixshop" "$desktop" || fail "desktop entry: Icon"
grep -qx "Exec=/usr/bin/marvixshop" "$desktop" || fail "desktop entry: Exec"
grep -qx "Exec=/usr/bin/marvixshop" "$autostart" || fail "autostart entry: Exec"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate: menu entry"
    desktop-file-validate "$autostart" || fail "desktop-file-validate: autostart entry"
else
    echo "note: desktop-file-validate missing, entries not validated"
fi

for s in 16 22 24 32 48 64 128 256; do
    png="$x/usr/share/icons/hicolor/${s}x${s}/apps/marvixshop.png"
    file -b "$png" | grep -q "PNG image data, $s x $s," || fail "icon ${s}: $(file -b "$png")"
done

# The udev rules must come before 73-seat-late.rules for "uaccess" to work.
rules="$x/lib/udev/rules.d/70-marvixshop.rules"
for kernel in 'KERNEL=="lp\[0-9\]\*"' 'ttyUSB\[0-9\]\*|ttyACM\[0-9\]\*'; do
    grep -v '^#' "$rules" | grep -E "$kernel" | grep -q 'TAG+="uaccess"' || fail "udev: no uaccess for $kernel"
done

if command -v systemd-analyze >/dev/null; then
    # The units name the installed tool: copies that name the extracted one
    # are verified (syntax, and that the programs they start are there).
    mkdir -p "$work/units"
    units=(marvixshop-hosts.socket marvixshop-hosts.service marvixshop-upgrade.socket
           marvixshop-upgrade.service)
    for unit in "${units[@]}"; do
        sed "s|/usr/lib/marvixshop/|$x/usr/lib/marvixshop/|g" "$x/lib/systemd/system/$unit" \
            >"$work/units/$unit"
    done
    if ! (cd "$work/units" && systemd-analyze verify --man=no "${units[@]/#/$work/units/}") \
            >"$work/verify" 2>&1; then
        cat "$work/verify"
        fail "systemd-analyze verify"
    fi
else
    echo "note: systemd-analyze missing, units not verified"
fi
grep -qx "ExecStart=/usr/lib/marvixshop/marvixshop-net hosts-service" \
    "$x/lib/systemd/system/marvixshop-hosts.service" || fail "hosts service: ExecStart"
grep -qx "ExecStart=/usr/lib/marvixshop/marvixshop-upgrade install-service" \
    "$x/lib/systemd/system/marvixshop-upgrade.service" || fail "installation service: ExecStart"
grep -qx "installService=/run/marvixshop/upgrade.sock" "$x/etc/marvixshop/service.ini" ||
    fail "the installed settings do not name the installation service"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
