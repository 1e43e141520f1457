#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build quorl.
#
# 1. Installs the build tools and libraries from the machine's own Debian release.
# 2. Fetches what Debian 12 has too old (Dear ImGui, nanobind, robin-map, argparse) from a
#    newer suite into .deps/, through a private apt configuration, so that nothing from the
#    newer suites is ever installed system-wide.
#
# Every step checks first and skips what is already there, so a second run is quick and
# changes nothing. Apt's own output goes to .deps/logs/; the last lines are shown on failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS="$ROOT/.deps"
LOGS="$DEPS/logs"
APT_DIR="$DEPS/apt"
DOWNLOADS="$DEPS/downloads"
IMGUI_DIR="$DEPS/imgui"
# Each binary package is unpacked into its own prefix, so that a refetch replaces it whole.
PKG_DIR="$DEPS/pkg"
SUITES=(unstable testing stable)

SYSTEM_PACKAGES=(
    g++ cmake ninja-build pkg-config
    libglfw3-dev libgl-dev fonts-dejavu-core
    python3-dev python3-pytest
    libgtest-dev libbenchmark-dev libstb-dev
    # zlib's fastest deflate for the viewer's PNG screenshots.
    zlib1g-dev
    xvfb xauth xdotool
    # The baseline of bench/first_frame_bench.py: the same curve plotted by matplotlib.
    python3-matplotlib
    clang libclang-rt-14-dev
    # The static checks of make test (tests/lint).
    clang-tidy clang-format
    # tar needs xz to unpack Dear ImGui's upstream tarball; minimal images lack it.
    xz-utils
)

say() { printf 'bootstrap: %s\n' "$*"; }
fail() {
    printf 'bootstrap: error: %s\n' "$*" >&2
    exit 1
}
# Shows apt's errors from a step's log (or its last lines), so that a failure explains
# itself without opening files.
show_log() {
    [[ -f $1 ]] || return 0
    { grep -E '^E: ' "$1" || tail -n 10 "$1"; } | tail -n 5 | sed 's/^/  /' >&2
}
as_root() {
    if [[ $EUID -eq 0 ]]; then
        "$@"
    else
        sudo "$@"
    fi
}
# True when version $1 is at least version $2.
version_ge() {
    [[ $(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1) == "$2" ]]
}
# Prints the highest of the versions given on standard input, one a line.
highest() { sort -V | tail -n1; }

# ---------------------------------------------------------------------------------------
# Step 1: the machine's own Debian packages.

install_system_packages() {
    local installed missing=() p
    installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${SYSTEM_PACKAGES[@]}" 2>/dev/null |
        awk '$1 == "installed" { print $2 }' || true)
    for p in "${SYSTEM_PACKAGES[@]}"; do
        grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
    done
    if ((${#missing[@]} == 0)); then
        say "system packages: all ${#SYSTEM_PACKAGES[@]} installed"
        return
    fi
    say "system packages: installing ${missing[*]}"
    local log="$LOGS/system-packages.log"
    if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get update >"$log" 2>&1; then
        show_log "$log"
        fail "system packages: apt-get update failed (network or apt sources?)"
    fi
    if ! as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
        show_log "$log"
        fail "system packages: apt-get install ${missing[*]} failed"
    fi
}

# ---------------------------------------------------------------------------------------
# Checks of what is already there. Each prints the version it found, or nothing.

# Prints PACKAGE_VERSION from every CMake package version file of package $1 under the
# prefixes that follow (the usual share/, lib/ and lib/<arch>/ layouts).
cmake_package_versions() {
    local name=$1 prefix f
    shift
    for prefix in "$@"; do
        for f in "$prefix"/{share,lib,lib/*,lib64}/cmake/"$name"/{"$name"ConfigVersion,"$name"Config-version,"$name"-config-version}.cmake \
            "$prefix"/share/"$name"/cmake/"$name"-config-version.cmake; do
            [[ -f $f ]] && sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)").*/\1/p' "$f" | head -n1
        done
    done
    return 0
}

imgui_version() {
    [[ -f $IMGUI_DIR/imgui.h ]] || return 0
    sed -n 's/^#define IMGUI_VERSION  *"\([^"]*\)".*/\1/p' "$IMGUI_DIR/imgui.h" | head -n1
}
imgui_version_num() {
    [[ -f $IMGUI_DIR/imgui.h ]] || return 0
    sed -n 's/^#define IMGUI_VERSION_NUM  *\([0-9]*\).*/\1/p' "$IMGUI_DIR/imgui.h" | head -n1
}
imgui_complete() {
    local f
    for f in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp \
        backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp misc/cpp/imgui_stdlib.cpp; do
        [[ -f $IMGUI_DIR/$f ]] || return 1
    done
}

system_version() {
    case $1 in
        nanobind)
            # A pip install keeps its CMake files inside the Python package.
            local dir=""
            if [[ -x /usr/bin/python3 ]]; then
                dir=$(/usr/bin/python3 -m nanobind --cmake_dir 2>/dev/null || true)
            fi
            {
                cmake_package_versions nanobind /usr /usr/local
                [[ -n $dir && -f $dir/nanobind-config-version.cmake ]] &&
                    sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)").*/\1/p' "$dir/nanobind-config-version.cmake"
                true
            } | highest
            ;;
        robin-map) cmake_package_versions tsl-robin-map /usr /usr/local | highest ;;
        argparse) cmake_package_versions argparse /usr /usr/local | highest ;;
    esac
}
deps_version() {
    case $1 in
        nanobind) cmake_package_versions nanobind "$PKG_DIR/nanobind-dev/usr" | highest ;;
        robin-map) cmake_package_versions tsl-robin-map "$PKG_DIR/robin-map-dev/usr" | highest ;;
        argparse) cmake_package_versions argparse "$PKG_DIR/libargparse-dev/usr" | highest ;;
    esac
}

# What each library is, which Debian package brings it, the oldest version that works and why.
declare -A DEB_PACKAGE=([nanobind]=nanobind-dev [robin-map]=robin-map-dev [argparse]=libargparse-dev)
declare -A MIN_VERSION=([imgui]=1.92 [nanobind]=2.0 [robin-map]=1.3 [argparse]=3.0)
declare -A NEEDED_FOR=(
    [imgui]="renderer-owned font textures (ImGuiBackendFlags_RendererHasTextures), which the viewer and its headless tests use"
    [nanobind]="the Python module, written against nanobind 2's API"
    [robin-map]="nanobind 2, which calls robin_map::erase_fast (Debian 12 has 1.2)"
    [argparse]="the command line parsing of the recorder and viewer, written against argparse 3"
)
declare -A TITLE=([imgui]="Dear ImGui" [nanobind]=nanobind [robin-map]=robin-map [argparse]=argparse)

# Looks for a valid copy of library $1: on success sets FOUND_VERSION and FOUND_WHERE; on
# failure returns 1 and leaves in REJECTED a sentence about a copy that is there but unusable.
FOUND_VERSION="" FOUND_WHERE="" REJECTED=""
valid_copy() {
    local lib=$1 v sys
    FOUND_VERSION="" FOUND_WHERE="" REJECTED=""
    if [[ $lib == imgui ]]; then
        # Dear ImGui is compiled from source, so only the source tree in .deps counts.
        v=$(imgui_version_num)
        [[ -n $v ]] || return 1
        if ((v < 19200)); then
            REJECTED="Dear ImGui $(imgui_version) found in .deps/imgui, 1.92 or newer is needed for ${NEEDED_FOR[imgui]}"
            return 1
        fi
        if ! imgui_complete; then
            REJECTED="Dear ImGui in .deps/imgui lacks some of the core, GLFW/OpenGL 3 backend or imgui_stdlib sources"
            return 1
        fi
        FOUND_VERSION=$(imgui_version) FOUND_WHERE=".deps/imgui"
        return 0
    fi
    sys=$(system_version "$lib")
    if [[ -n $sys ]] && version_ge "$sys" "${MIN_VERSION[$lib]}"; then
        FOUND_VERSION=$sys FOUND_WHERE="system-wide"
        return 0
    fi
    v=$(deps_version "$lib")
    if [[ -n $v ]] && version_ge "$v" "${MIN_VERSION[$lib]}"; then
        FOUND_VERSION=$v FOUND_WHERE=".deps/pkg/${DEB_PACKAGE[$lib]}"
        return 0
    fi
    if [[ -n $v ]]; then
        REJECTED="${TITLE[$lib]} $v found in .deps, ${MIN_VERSION[$lib]} or newer is needed for ${NEEDED_FOR[$lib]}"
    elif [[ -n $sys ]]; then
        REJECTED="${TITLE[$lib]} $sys found system-wide, ${MIN_VERSION[$lib]} or newer is needed for ${NEEDED_FOR[$lib]}"
    fi
    return 1
}

# ---------------------------------------------------------------------------------------
# Step 2: the private apt configuration for Debian's newer suites.

# The mirror the system already uses, so that no host name is written in the repository.
debian_mirror() {
    local uri=""
    if [[ -n ${QUORL_DEBIAN_MIRROR:-} ]]; then
        echo "$QUORL_DEBIAN_MIRROR"
        return
    fi
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z $uri && -f /etc/apt/sources.list ]]; then
        # Skips an options block such as [signed-by=...] after "deb".
        uri=$(awk '$1 == "deb" {
                i = 2
                if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                if ($i !~ /security/) { print $i; exit }
            }' /etc/apt/sources.list)
    fi
    [[ -n $uri ]] || fail "fetch: no Debian mirror found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list (set QUORL_DEBIAN_MIRROR)"
    echo "${uri%/}"
}

MIRROR=""
PRIVATE_APT=()
SUITE_READY=""
# Points the private apt configuration at suite $1 and downloads its package lists.
use_suite() {
    local suite=$1 log="$LOGS/apt-$1.log"
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    printf 'deb %s %s main\ndeb-src %s %s main\n' "$MIRROR" "$suite" "$MIRROR" "$suite" >"$APT_DIR/sources.list"
    PRIVATE_APT=(
        -o "Dir::Etc::sourcelist=$APT_DIR/sources.list"
        -o Dir::Etc::sourceparts=/nonexistent
        -o "Dir::State::Lists=$APT_DIR/lists"
        -o "Dir::Cache=$APT_DIR/cache"
        -o Acquire::Languages=none
    )
    SUITE_READY=""
    say "fetch: reading package lists of $suite"
    if ! apt-get "${PRIVATE_APT[@]}" update --error-on=any >"$log" 2>&1; then
        show_log "$log"
        say "fetch: apt-get update for $suite failed (network or mirror?), see ${log#"$ROOT"/}"
        return 1
    fi
    SUITE_READY=$suite
}

# Downloads library $1 from the suite in SUITE_READY and unpacks it into .deps.
fetch() {
    local lib=$1 suite=$SUITE_READY log="$LOGS/fetch-$1.log" dl="$DOWNLOADS/$1"
    rm -rf "$dl"
    mkdir -p "$dl" || return 1
    if [[ $lib == imgui ]]; then
        if ! (cd "$dl" && apt-get "${PRIVATE_APT[@]}" source --download-only "imgui/$suite") >"$log" 2>&1; then
            show_log "$log"
            say "fetch: apt-get source imgui/$suite failed"
            return 1
        fi
        local tarball top
        tarball=$(find "$dl" -maxdepth 1 -name 'imgui_*.orig.tar.*' | head -n1)
        [[ -n $tarball ]] || { say "fetch: no upstream tarball in imgui/$suite"; return 1; }
        mkdir -p "$dl/src"
        tar -xf "$tarball" -C "$dl/src" >>"$log" 2>&1 || { show_log "$log"; say "fetch: unpacking $(basename "$tarball") failed"; return 1; }
        top=$(find "$dl/src" -mindepth 1 -maxdepth 1 -type d | head -n1)
        [[ -n $top && -f $top/imgui.h ]] || { say "fetch: $(basename "$tarball") has no imgui.h"; return 1; }
        rm -rf "$IMGUI_DIR"
        mv "$top" "$IMGUI_DIR" || return 1
    else
        local pkg=${DEB_PACKAGE[$lib]} deb
        if ! (cd "$dl" && apt-get "${PRIVATE_APT[@]}" download "$pkg/$suite") >"$log" 2>&1; then
            show_log "$log"
            say "fetch: apt-get download $pkg/$suite failed"
            return 1
        fi
        deb=$(find "$dl" -maxdepth 1 -name "${pkg}_*.deb" | head -n1)
        [[ -n $deb ]] || { say "fetch: apt-get download left no $pkg .deb"; return 1; }
        rm -rf "${PKG_DIR:?}/$pkg"
        mkdir -p "$PKG_DIR/$pkg" || return 1
        dpkg-deb -x "$deb" "$PKG_DIR/$pkg" >>"$log" 2>&1 || { show_log "$log"; say "fetch: dpkg-deb -x $(basename "$deb") failed"; return 1; }
    fi
    rm -rf "$dl"
}

# ---------------------------------------------------------------------------------------

main() {
    mkdir -p "$LOGS"
    install_system_packages

    local lib missing=()
    for lib in imgui nanobind robin-map argparse; do
        if valid_copy "$lib"; then
            say "${TITLE[$lib]} $FOUND_VERSION: $FOUND_WHERE"
        else
            missing+=("$lib")
        fi
    done
    ((${#missing[@]} > 0)) || return 0

    local suite errors=()
    MIRROR=$(debian_mirror)
    for suite in "${SUITES[@]}"; do
        ((${#missing[@]} > 0)) || break
        use_suite "$suite" || { errors+=("package lists of $suite could not be read"); continue; }
        local still=()
        for lib in "${missing[@]}"; do
            say "${TITLE[$lib]}: fetching from $suite"
            if fetch "$lib" && valid_copy "$lib"; then
                say "${TITLE[$lib]} $FOUND_VERSION: fetched into $FOUND_WHERE"
            else
                [[ -n $REJECTED ]] && say "$REJECTED; trying the next suite"
                still+=("$lib")
            fi
        done
        missing=("${still[@]}")
    done

    ((${#missing[@]} == 0)) && return 0
    for lib in "${missing[@]}"; do
        valid_copy "$lib" || true
        if [[ -n $REJECTED ]]; then
            printf 'bootstrap: error: %s\n' "$REJECTED" >&2
        else
            printf 'bootstrap: error: %s %s or newer not found in any of %s\n' \
                "${TITLE[$lib]}" "${MIN_VERSION[$lib]}" "${SUITES[*]}" >&2
        fi
    done
    ((${#errors[@]} == 0)) || printf 'bootstrap: error: %s\n' "${errors[@]}" >&2
    fail "fetch: ${missing[*]} missing, see .deps/logs/"
}

main "$@"
