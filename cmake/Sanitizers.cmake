# KOVALOG_SANITIZE instruments the whole build (library, stand-ins, tools,
# harness and tests) with one sanitizer set:
#   address  ASan + UBSan; undefined behaviour aborts (no recovery)
#   thread   TSan
# Empty (the default) builds without. The presets asan and tsan set it.
set(KOVALOG_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address, thread or empty")
set_property(CACHE KOVALOG_SANITIZE PROPERTY STRINGS "" address thread)

if(KOVALOG_SANITIZE STREQUAL "")
  set(KOVALOG_SANITIZE_FLAGS "")
elseif(KOVALOG_SANITIZE STREQUAL "address")
  set(KOVALOG_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(KOVALOG_SANITIZE STREQUAL "thread")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "KOVALOG_SANITIZE=thread: TSan has no 32-bit x86 runtime")
  endif()
  set(KOVALOG_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # TSan cannot model fences; the sequence count they order is itself atomic, so no race hides.
  set(KOVALOG_SANITIZE_WARNING_FLAGS -Wno-tsan)
else()
  message(FATAL_ERROR "KOVALOG_SANITIZE must be address, thread or empty, not '${KOVALOG_SANITIZE}'")
endif()

if(KOVALOG_SANITIZE_FLAGS)
  add_compile_options(${KOVALOG_SANITIZE_FLAGS} ${KOVALOG_SANITIZE_WARNING_FLAGS})
  add_link_options(${KOVALOG_SANITIZE_FLAGS})
  # Benchmarks of instrumented code measure the instrumentation.
  set(KOVALOG_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks (needs Google Benchmark)")

  # The path redirector stays plain: it is preloaded into every child a test
  # starts (rsyslogd, python, the shell), which carry no sanitizer runtime.
  # Inside instrumented programs it only forwards to the next definition,
  # which is the sanitizer's interceptor.
  function(kovalog_sanitizer_exempt target)
    if(NOT TARGET ${target})
      return()
    endif()
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(options)
        list(REMOVE_ITEM options ${KOVALOG_SANITIZE_FLAGS})
        set_target_properties(${target} PROPERTIES ${property} "${options}")
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kovalog_sanitizer_exempt kovaroot)
endif()
