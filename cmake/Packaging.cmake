# Install layout: the library (versioned file, soname link, dev link), its
# header, a pkg-config file and a CMake package. The platform stand-ins are a
# component of their own: on the device the platform's libraries are used.
include(CMakePackageConfigHelpers)

install(TARGETS kovalog EXPORT kovalogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/kovalog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(TARGETS kovacore kovasdk
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform-standins)

# Relocatable: the prefix is found from where the .pc file was installed.
file(RELATIVE_PATH KOVALOG_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KOVALOG_PC_TO_PREFIX "${KOVALOG_PC_TO_PREFIX}")
set(KOVALOG_PC_SEARCH_PATH "")
if(KOVALOG_INSTALL_SEARCH_PATH)
  set(KOVALOG_PC_SEARCH_PATH "-Wl,-rpath,\${libdir} -Wl,--disable-new-dtags ")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kovalog.pc.in
  ${PROJECT_BINARY_DIR}/kovalog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovalog.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(KOVALOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kovalog)
install(EXPORT kovalogTargets NAMESPACE kovalog::
  DESTINATION ${KOVALOG_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kovalogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kovalogConfig.cmake
  INSTALL_DESTINATION ${KOVALOG_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovalogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kovalogConfig.cmake
              ${PROJECT_BINARY_DIR}/kovalogConfigVersion.cmake
  DESTINATION ${KOVALOG_CMAKE_DIR} COMPONENT development)

# Manual pages (section 3), rendered with scdoc when it is installed.
add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)
