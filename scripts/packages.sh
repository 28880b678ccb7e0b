# The Debian packages the project needs to build, test, package and run its
# demonstration, and the one way they are installed: only those missing, after
# "apt-get update". Sourced by setup.sh (and so run-demo.sh) and test.sh.
# Add a package here and every command that builds gets it.

marvix_packages=(
    build-essential cmake ninja-build pkg-config python3 clang-format ccache
    libwebkit2gtk-4.1-dev xvfb xauth fonts-wqy-microhei
    # the browser tests' own session bus (tests/shell/session_bus.h)
    dbus-daemon
    libcurl4-openssl-dev libjsoncpp-dev libudev-dev libstb-dev libssl-dev openssl
    libgdk-pixbuf-2.0-dev libpng-dev libjpeg-dev libfreetype-dev libfontconfig-dev
    # QR codes and barcodes in receipt previews, and reading them back in tests
    libqrencode-dev libzint-dev zbar-tools
    libgtest-dev libgmock-dev libbenchmark-dev
    # screens, the clipboard and the keyboard, and their tests
    libxinerama-dev x11-xserver-utils xclip xdotool xserver-xephyr
    # GNOME's compositor (headless, with Xwayland) and a session bus of its
    # own for the tests of the client on the GNOME desktop
    mutter xwayland dbus
    # the Debian package: the icon's PNG sizes, dpkg-shlibdeps, its checks
    librsvg2-bin dpkg-dev file desktop-file-utils
    # the units' test under a booted systemd (tests/package/units_test.sh)
    debootstrap systemd-container
    # the fuzz targets (libFuzzer comes with clang's runtime) and readable traces
    clang libclang-rt-14-dev llvm
)

marvix_install_packages() {
    local missing=() p
    for p in "${marvix_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# Configures build/ once (with ccache when it is there) and builds everything.
marvix_build() {
    if [ ! -f build/build.ninja ]; then
        local launcher=()
        if command -v ccache >/dev/null 2>&1; then
            launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
        fi
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
    fi
    cmake --build build
}
