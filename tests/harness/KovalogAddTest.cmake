# kovalog_add_test(NAME name SOURCES a.cpp ... [LIBRARIES lib ...]
#                  [WITHOUT_KOVALOG] [TIMEOUT seconds])
#
# One test program linked against the shipped libkovalog.so.1, the harness
# (its main, interposers and peers) and gtest. Each test case becomes its own
# ctest test, run in its own process (the library's state is process-wide),
# with libkovaroot.so preloaded and labelled with the directory's name.
# WITHOUT_KOVALOG leaves the library out (for tests of the harness itself).
# TIMEOUT replaces the 60 s limit of each case.
function(kovalog_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "WITHOUT_KOVALOG" "NAME;TIMEOUT" "SOURCES;LIBRARIES")
  if(NOT T_NAME OR NOT T_SOURCES)
    message(FATAL_ERROR "kovalog_add_test: NAME and SOURCES are required")
  endif()
  get_filename_component(label "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()

  add_executable(${T_NAME} ${T_SOURCES})
  # Whole archive: nothing in a test names the interposers, yet they must
  # be in the program for the library's calls to bind to them.
  target_link_libraries(${T_NAME} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kovalog_test_harness>" ${T_LIBRARIES})
  if(NOT T_WITHOUT_KOVALOG)
    target_link_libraries(${T_NAME} PRIVATE kovalog)
  endif()
  # Exported, the program's libc names come first for every shared object.
  set_target_properties(${T_NAME} PROPERTIES ENABLE_EXPORTS ON)

  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${label}."
    PROPERTIES
      ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:kovaroot>"
      LABELS "${label}"
      TIMEOUT ${T_TIMEOUT})
endfunction()

# kovalog_add_unloading_test(NAME name SOURCES a.cpp ...)
#
# A test program that loads the shipped library itself (dlopen, from
# KOVALOG_LIBRARY_PATH), so that it can unload it again: linked with it, the
# program would keep it loaded.
function(kovalog_add_unloading_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "" "NAME" "SOURCES")
  kovalog_add_test(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBRARIES ${CMAKE_DL_LIBS} WITHOUT_KOVALOG)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${T_NAME} PRIVATE KOVALOG_LIBRARY_PATH="$<TARGET_FILE:kovalog>")
  add_dependencies(${T_NAME} kovalog)
endfunction()
