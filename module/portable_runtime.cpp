// Two libstdc++ entry points that the headers of g++ 12 call, defined here
// from the library's older exports, so that the module needs no libstdc++
// newer than the one of ASSET's own wheel (GLIBCXX_3.4.26, CXXABI_1.3.11).
// The module still uses the system's shared libstdc++: exceptions and
// std::shared_ptr control blocks cross between it and ASSET.
//
// Both definitions are local to the module (module/exports.map exports only
// the entry point), so they never stand in for libstdc++'s own elsewhere.
// <sys/single_threaded.h> and pthread_once are dealt with in
// module/portable_runtime/.

#include <cstring>
#include <exception>
#include <new>

// libstdc++'s copy constructor and destructor of std::exception_ptr, exported
// since CXXABI_1.3.3: copying takes one more reference on the exception,
// destroying gives one back (freeing the exception with the last). The
// versioned names bind to libstdc++'s exports and never to an inline copy of
// the same functions in this module.
extern "C" void velmora_exception_ptr_copy(void* self, const void* other) noexcept;
extern "C" void velmora_exception_ptr_destroy(void* self) noexcept;
__asm__(
    ".symver "
    "velmora_exception_ptr_copy,_ZNSt15__exception_ptr13exception_ptrC1ERKS0_@CXXABI_1.3.3");
__asm__(
    ".symver velmora_exception_ptr_destroy,_ZNSt15__exception_ptr13exception_ptrD1Ev@CXXABI_1.3.3");

namespace std {

// g++ 12's std::allocator throws through this function (GLIBCXX_3.4.29) when a
// request exceeds what the address space can hold; this throws the same
// exception (its type is in every libstdc++ since CXXABI_1.3.8).
void __throw_bad_array_new_length() { throw bad_array_new_length(); }

namespace __exception_ptr {

// g++ 12 inlines exception_ptr's copy and destruction as calls to these two
// (CXXABI_1.3.13). One more reference: a copy by libstdc++, never destroyed.
void exception_ptr::_M_addref() noexcept {
  alignas(exception_ptr) unsigned char copy[sizeof(exception_ptr)];
  velmora_exception_ptr_copy(copy, this);
}

// One reference less: a bitwise twin destroyed by libstdc++.
void exception_ptr::_M_release() noexcept {
  alignas(exception_ptr) unsigned char twin[sizeof(exception_ptr)];
  std::memcpy(twin, static_cast<const void*>(this), sizeof(exception_ptr));
  velmora_exception_ptr_destroy(twin);
}

}  // namespace __exception_ptr
}  // namespace std
