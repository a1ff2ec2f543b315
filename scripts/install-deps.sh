#!/usr/bin/env bash
# Installs the Debian packages this project needs, if any are missing.
set -euo pipefail

PACKAGES=(
    g++
    cmake
    make
    pkg-config
    libboost-dev
    libtbb-dev
    nlohmann-json3-dev
    libcli11-dev
    googletest
    libgtest-dev
    libbenchmark-dev
    # VPR routing-resource graphs: XML and gzip
    libexpat1-dev
    libpugixml-dev
    zlib1g-dev
    # The Python module (python/): pybind11, Debian's interpreter with its headers and NumPy,
    # and pytest for its tests.
    python3-pybind11
    pybind11-dev
    python3-dev
    python3-numpy
    python3-pytest
    # Tests of the report and the picture: a JSON Schema validator, an SVG renderer and a PNG
    # reader (Debian's python3 at /usr/bin/python3).
    python3-jsonschema
    librsvg2-bin
    python3-pil
    # make check: clang with its sanitizer and libFuzzer run-time libraries, llvm-symbolizer
    # for the sanitizers' stack traces.
    clang-14
    libclang-rt-14-dev
    llvm-14
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing+=("$pkg")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

echo "install-deps: missing packages: ${missing[*]}"

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: not root; please run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another apt/dpkg process to release its locks instead of failing.
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)

update_ok=0
for attempt in 1 2 3 4 5; do
    if apt-get "${APT_OPTS[@]}" update </dev/null; then
        update_ok=1
        break
    fi
    echo "install-deps: apt-get update failed (attempt $attempt), retrying..." >&2
    sleep 10
done
if [ "$update_ok" -ne 1 ]; then
    echo "install-deps: apt-get update failed" >&2
    exit 1
fi

apt-get "${APT_OPTS[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
