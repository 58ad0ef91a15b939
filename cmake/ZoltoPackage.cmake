# The exported CMake package: after `cmake --install`, a project uses
#   find_package(zolto 0.1 REQUIRED)
#   target_link_libraries(app PRIVATE zolto::varno)
# Every zolto_library joins the export set by itself; this file writes the
# package files once all of them are defined.
include(CMakePackageConfigHelpers)
set(ZOLTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolto)
install(EXPORT zoltoTargets NAMESPACE zolto:: DESTINATION ${ZOLTO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zoltoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zoltoConfig.cmake INSTALL_DESTINATION ${ZOLTO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zoltoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zoltoConfig.cmake ${PROJECT_BINARY_DIR}/zoltoConfigVersion.cmake
  DESTINATION ${ZOLTO_CMAKE_DIR})
