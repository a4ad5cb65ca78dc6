// Included first into every source of the extension module (see
// cmake/portable_runtime.cmake).
//
// pthread_once (std::call_once, which pybind11 uses to load NumPy's C
// interface once) moved from libpthread into libc in glibc 2.34 and was given
// the version GLIBC_2.34 there; a module linked here would need glibc 2.34.
// The function itself is unchanged, and every glibc still provides it under
// its first version, GLIBC_2.2.5: up to 2.33 in libpthread.so.0, from 2.34 on
// in libc.so.6. The module asks for that version, and names libpthread.so.0
// among its libraries so that older systems load it.
#pragma once

__asm__(".symver pthread_once,pthread_once@GLIBC_2.2.5");
