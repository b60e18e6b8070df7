# Flags shared by libkovalog and the platform stand-ins: a C ABI with no C++
# runtime behind it (no exceptions, no RTTI, no static constructors, no
# libstdc++ or libgcc_s at run time).
add_library(kovalog_flags INTERFACE)
target_compile_options(kovalog_flags INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wconversion -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -Wnon-virtual-dtor>
  $<$<CXX_COMPILER_ID:Clang>:-Wglobal-constructors>
  -fvisibility=hidden -fno-plt)
include(${CMAKE_CURRENT_LIST_DIR}/Sanitizers.cmake)

# Optimised builds are optimised across files, so that an entry can take in
# its whole path to its system calls (KOVALOG_FLATTENED in
# src/common/export.h). Debug and sanitized builds, which nothing times, are
# compiled file by file.
set(kovalog_across_files
  $<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:${KOVALOG_SANITIZE}>>>)
target_compile_options(kovalog_flags INTERFACE $<${kovalog_across_files}:-flto=auto>)
target_link_options(kovalog_flags INTERFACE $<${kovalog_across_files}:-flto=auto>)

# Under a sanitizer the runtime (libasan, libubsan, libtsan) must come in:
# the default libraries stay then.
target_link_options(kovalog_flags INTERFACE
  $<$<NOT:$<BOOL:${KOVALOG_SANITIZE}>>:-nodefaultlibs> -Wl,--as-needed -Wl,-z,defs -Wl,-z,now -Wl,-z,relro
  -Wl,-Bsymbolic-functions)
# libgcc.a covers the 64-bit division helpers on i386; libc is the only
# shared library the code itself needs.
target_link_libraries(kovalog_flags INTERFACE c -static-libgcc gcc)

# Marks a shared library as C++-free at run time: linked by the C driver.
function(kovalog_c_runtime_only target)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
