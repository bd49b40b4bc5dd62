#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/targets.mk) with clang, apart from the
# gcc builds, and runs them one after another for SECONDS in total, each
# for an equal share (at least one second): fuzz/run.sh [SECONDS [TARGET...]],
# default 60 seconds and every target. Exits non-zero when a target fails to
# build or any target finds a crash; every target runs either way.
#
# Environment: FUZZ_CXX picks the compiler (default: the first of clang++-16
# and clang++ that can compile the code), FUZZ_OUT the build folder
# (default build/fuzz), FUZZ_JOBS the parallel compiles (default: cores).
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

# The build settings header CMake writes for the other builds, with the
# development build's values: the targets read none of them.
gen="$out/generated"
mkdir -p "$gen/base"
sed -e 's|@ZELVO_VERSION@|0.0.0|' -e 's|@ZELVO_DEFAULT_SERVER_URL@|http://127.0.0.1:8787|' \
  -e 's|@ZELVO_PUBLIC_WEB_URL@|https://zelvo.example|' -e 's|@ZELVO_APP_ID@|nl.zelvo.desktop|' \
  -e 's|@ZELVO_DEV_BOOL@|true|' -e 's|@ZELVO_TEST_TRUST_BOOL@|false|' \
  src/base/build_settings.h.in >"$gen/base/build_settings.h.new"
cmp -s "$gen/base/build_settings.h.new" "$gen/base/build_settings.h" 2>/dev/null ||
  mv "$gen/base/build_settings.h.new" "$gen/base/build_settings.h"
rm -f "$gen/base/build_settings.h.new"

# Warnings are errors here as in the other builds: a dropped Err or Result
# stops the build.
cxxflags=(-std=c++2b "${flags[@]}" -O1 -g -fno-omit-frame-pointer
  -Wall -Wextra -Wno-missing-field-initializers -Werror
  -fsanitize=address,undefined -fno-sanitize-recover=all -Isrc -I"$gen")

# Objects built with other flags or another compiler are thrown away.
stamp="$out/flags"
want="$CXX ${cxxflags[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  rm -rf "$out/obj"
  printf '%s' "$want" >"$stamp"
fi

mk=(make --no-print-directory -f fuzz/targets.mk CXX="$CXX" CXXFLAGS="${cxxflags[*]}" OUT="$out")
shift $(($# > 0 ? 1 : 0))
if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <("${mk[@]}" list)
fi
"${mk[@]}" -j "${FUZZ_JOBS:-$(nproc)}" "${targets[@]/#/$out/}"

# Crash reports with file and line; the sanitizers want an absolute path.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if p="$(command -v "$s")"; then
      export ASAN_SYMBOLIZER_PATH="$p" UBSAN_SYMBOLIZER_PATH="$p"
      break
    fi
  done
fi

share=$((seconds / ${#targets[@]}))
((share >= 1)) || share=1

# Runs one target over a scratch corpus (new finds land there, not in the
# seeds kept in the repository, fuzz/corpus/<name without _fuzz>).
failed=()
for name in "${targets[@]}"; do
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] || { echo "fuzz: no seeds in $seeds" >&2; failed+=("$name"); continue; }
  mkdir -p "$out/$name.corpus"
  echo "fuzz: $name for ${share}s"
  if ! "$out/$name" -max_total_time="$share" -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$out/$name.corpus" "$seeds"; then
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $out/<target>-*)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
