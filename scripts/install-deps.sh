#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Runs apt-get update once, and only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ lld pkg-config ccache git
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
  # The program's allocator: many threads without lock waits, and it gives
  # memory back when asked.
  libjemalloc-dev
  sqlite3 curl tzdata
  # The layout check (scripts/format.sh) pins this formatter's version.
  clang-format-14
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth x11-utils xdg-utils
  xclip wl-clipboard
  # The fuzz build (scripts/fuzz.sh): clang 19, as the default clang 14 cannot
  # read g++ 12's <expected>; libclang-rt holds libFuzzer and the sanitizers,
  # llvm-19 the symbolizer that names the lines in their reports.
  clang-19 libclang-rt-19-dev llvm-19
  # The naming check (scripts/naming.sh): clang-tidy of the same clang,
  # and python3 to derive its compile commands from the build's.
  clang-tidy-19 python3
)
# The build installs the Markdown viewer's packages with npm. A Node.js
# installed outside Debian's packages serves as well, and Debian's npm would
# conflict with it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${VELK_WITH_BROWSER:-0}" = 1 ]; then
  # Fonts for the UI's screenshots in every language (CJK, Arabic, Thai, Devanagari).
  packages+=(chromium fonts-noto-cjk fonts-noto-core)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
