#!/usr/bin/env bash
# The AVX2 builds of the kernels (tunepack_avx2_copies) may run only where
# cpu::hasAvx2() sent them: they must define no symbol the linker could pick
# for the baseline build's callers (weak or unique copies of inline functions
# and templates), and hold no fused multiply-add (one rounding fewer than the
# baseline's multiply and add).
set -euo pipefail
[ $# -gt 0 ] || { echo "no AVX2 objects given"; exit 1; }
# Instances for the AVX2 build's own types (its namespace, eight-lane
# vectors) have no baseline copy.
shared=$(nm --defined-only -C "$@" | grep -E ' [VWuvw] ' | grep -vE 'avx2::|__vector\(8\)' || true)
[ -z "$shared" ] || { echo "AVX2 objects define symbols the baseline could link to:"; echo "$shared"; exit 1; }
fused=$(objdump -d --no-show-raw-insn "$@" | grep -E '\svfn?m(add|sub)' || true)
[ -z "$fused" ] || { echo "AVX2 objects hold fused multiply-adds:"; echo "$fused" | head; exit 1; }
