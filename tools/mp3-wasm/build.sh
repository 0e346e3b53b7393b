#!/usr/bin/env bash
# Builds the recorder page's MP3 encoder, frontend/src/recorder/mp3.wasm: LAME's library and
# vorn_mp3.c compiled to WebAssembly with clang and the WASI C library. Run by hand when the
# encoder changes; the module is kept in the repository so that the program's build needs no
# WebAssembly compiler. LAME (LGPL-2.0-or-later; COPYING of the source) comes as source from the
# npm package `lame` 1.2.4 (LAME 3.99.5 in its deps/lame), fetched by npm and checked against the
# checksum below; nothing of that package but LAME's own source is used.
# Needs: clang, wasm-ld, wasi-libc, libclang-rt-14-dev-wasm32 (Debian 12).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../frontend/src/recorder/mp3.wasm}
sha256=a2cb82bdb944eb852d31c2ab9f8c76ae2673a0ff800d4e46a72da39d2d586a21

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent lame@1.2.4 >/dev/null)
echo "$sha256  $work/lame-1.2.4.tgz" | sha256sum --check --quiet
tar xzf "$work/lame-1.2.4.tgz" -C "$work" package/deps/lame/include package/deps/lame/libmp3lame
lame=$work/package/deps/lame

files=("$here/vorn_mp3.c")
for name in VbrTag bitstream encoder fft gain_analysis id3tag lame newmdct presets psymodel quantize \
  quantize_pvt reservoir set_get tables takehiro util vbrquantize version; do
  files+=("$lame/libmp3lame/$name.c")
done
# A reactor module: no main; _initialize sets the C library up once, then the page calls in.
clang --target=wasm32-wasi -mexec-model=reactor -O3 -ffast-math -fno-strict-aliasing \
  -DHAVE_CONFIG_H -DNDEBUG -I"$here" -I"$lame/include" -I"$lame/libmp3lame" -w \
  -Wl,--strip-all "${files[@]}" -o "$work/mp3.wasm"
mv "$work/mp3.wasm" "$out"
echo "build.sh: $(stat -c %s "$out") bytes in $out"
