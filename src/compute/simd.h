#pragma once
// Functions with an AVX2 clone beside the baseline one, chosen once when the library is loaded.
// The clones run the same operations (no fused multiply-adds), so both give the same bits.
// ThreadSanitizer instruments the clone resolver, which the loader runs before the sanitizer's
// runtime is up, so those builds keep the baseline code only.
#if defined(__SANITIZE_THREAD__)
#define KORVANE_AVX2_CLONES
#else
#define KORVANE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
