# Our programs installed in bin/ (the dev tools, the examples) find the
# library in the lib/ beside it, and so does the library find the platform
# stand-ins installed there off the device. The search path is the older
# DT_RPATH kind on purpose: a DT_RUNPATH serves only the program's own needs,
# while libkovalog.so.1 carries no search path itself (on the device the
# platform's libraries are the system's) and needs one for its own.
file(RELATIVE_PATH KOVALOG_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

function(kovalog_installed_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${KOVALOG_BIN_TO_LIB}")
  target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
endfunction()
