#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (apart from the gcc builds) and
# runs each for a number of seconds: fuzz/run.sh [SECONDS], default 60.
# Exits non-zero when a target fails to build or finds a crash.
#
# Environment: FUZZ_CXX picks the compiler (default: the first of clang++-16
# and clang++ that can compile the code), FUZZ_OUT the build folder
# (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
out="${FUZZ_OUT:-build/fuzz}"
mkdir -p "$out"

# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full (__cpp_concepts >= 202002L). clang 16 implements what
# that header needs but still announces 201907L, so the announcement is
# raised for it; clang 14 lacks conditionally trivial destructors and cannot
# compile the header at all.
probe="$out/expected_probe.cc"
printf '#include <expected>\nint main() { std::expected<int, int> e = 0; return *e; }\n' >"$probe"
pick() {
  local cxx="$1"
  command -v "$cxx" >/dev/null 2>&1 || return 1
  if "$cxx" -std=c++2b -fsyntax-only "$probe" 2>/dev/null; then
    flags=()
  elif "$cxx" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsyntax-only "$probe" 2>/dev/null; then
    flags=(-D__cpp_concepts=202002L -Wno-macro-redefined)
  else
    return 1
  fi
  CXX="$cxx"
}
CXX=""
flags=()
if [ -n "${FUZZ_CXX:-}" ]; then
  pick "$FUZZ_CXX" || { echo "fuzz: $FUZZ_CXX cannot compile std::expected" >&2; exit 2; }
else
  for c in clang++-16 clang++; do pick "$c" && break; done
  [ -n "$CXX" ] || { echo "fuzz: no clang that can compile std::expected (install clang-16 and libclang-rt-16-dev)" >&2; exit 2; }
fi
echo "fuzz: compiler $CXX ${flags[*]}"

# Warnings are errors here as in the other builds: a dropped Err or Result
# stops the build.
cxxflags=(-std=c++2b "${flags[@]}" -O1 -g -fno-omit-frame-pointer
  -Wall -Wextra -Wno-missing-field-initializers -Werror
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc)

base=(src/base/errors.cc src/base/time.cc src/base/json.cc src/base/base64.cc)

# target name, then its sources besides the fuzzer itself
build() {
  local name="$1"
  shift
  "$CXX" "${cxxflags[@]}" "fuzz/$name.cc" "$@" -o "$out/$name"
}

# Runs one target over a scratch corpus (new finds land there, not in the
# seeds kept in the repository).
run() {
  local name="$1" seeds="$2"
  mkdir -p "$out/$name.corpus"
  echo "fuzz: $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$out/$name.corpus" "$seeds"
}

build durizud_parse_fuzz "${base[@]}" src/durizud/handoff.cc
run durizud_parse_fuzz fuzz/corpus/durizud
