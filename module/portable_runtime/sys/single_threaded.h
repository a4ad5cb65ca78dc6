// Stands in for glibc's <sys/single_threaded.h> in everything that goes into
// the extension module. The real header (glibc 2.32 and later) declares the
// variable `__libc_single_threaded`, which libstdc++'s reference counts
// (std::shared_ptr, std::string, std::locale) read to skip the atomic
// instruction while a process has one thread; reading it makes the module
// need glibc 2.32, which rules out the systems ASSET's own wheel supports
// (glibc 2.31). glibc documents zero as "the process might be
// multi-threaded", always a valid answer: with this constant our reference
// counts are always atomic, as ASSET's are (it was built before the variable
// existed). Only reference counting changes; no arithmetic does.
#ifndef _SYS_SINGLE_THREADED_H
#define _SYS_SINGLE_THREADED_H

inline constexpr char __libc_single_threaded = 0;

#endif  // _SYS_SINGLE_THREADED_H
