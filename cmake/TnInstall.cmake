# `cmake --install`: the engine library with the shared libraries it loads,
# its public header, and a package file for find_package(TarnixVantLibOld).
include(GNUInstallDirs)
set_target_properties(TarnixVantLibOld Jotlib QmCache PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS TarnixVantLibOld Jotlib QmCache LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/tarnix_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_tn_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TarnixVantLibOld)
file(RELATIVE_PATH TN_CONFIG_TO_PREFIX /${_tn_config_dir} /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/TarnixVantLibOldConfig.cmake.in
               ${PROJECT_BINARY_DIR}/TarnixVantLibOldConfig.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TarnixVantLibOldConfig.cmake DESTINATION ${_tn_config_dir})
