#pragma once
// The compiler attributes of the series, spelled once.

// For the steps of a backend, which the series driver calls from several
// places (its column loop is unrolled by two): a call would cost more than a
// step's own arithmetic at jet degrees 1 and 2.
#define VELMORA_ALWAYS_INLINE __attribute__((always_inline)) inline

// Without gcc's predictive commoning, for a function whose loop has no
// register to spare for values carried into the next iteration (the pass
// would keep them there and spill). clang has neither the pass nor the
// attribute.
#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_NO_PREDICTIVE_COMMONING __attribute__((optimize("no-predictive-commoning")))
#else
#define VELMORA_NO_PREDICTIVE_COMMONING
#endif
