# Our programs installed in bin/ (the dev tools, the examples), and the
# modules of hosts/ wherever their servers load them from, find the library
# in the prefix's lib/, and so does the library find the platform stand-ins
# installed there off the device. The search path is the older DT_RPATH kind
# on purpose: a DT_RUNPATH serves only the program's own needs, while
# libkovalog.so.1 carries no search path itself (on the device the platform's
# libraries are the system's) and needs one for its own.

# Where lib/ is a folder the loader searches anyway (a distribution's
# packages install into /usr), no search path is needed, and one to a
# system folder would come before LD_LIBRARY_PATH for every library.
option(KOVALOG_INSTALL_SEARCH_PATH
  "Installed programs, modules and hosts linked through kovalog.pc or the CMake package carry a search path to the library's folder"
  ON)

# kovalog_installed_search_path(TARGET DIRECTORY): TARGET, installed in
# DIRECTORY (absolute), finds lib/ from there.
function(kovalog_installed_search_path target directory)
  if(NOT KOVALOG_INSTALL_SEARCH_PATH)
    return()
  endif()
  file(RELATIVE_PATH to_libdir ${directory} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
endfunction()

function(kovalog_installed_program target)
  kovalog_installed_search_path(${target} ${CMAKE_INSTALL_FULL_BINDIR})
endfunction()
