# Sources of a folder: every .cpp except the tests beside them.
function(tn_glob_sources out dir)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# One GoogleTest binary per folder, built from its *_test.cpp files.
#   tn_add_folder_tests(<name> <dir> LIBS <libs...>)
function(tn_add_folder_tests name dir)
  if(NOT TN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tn_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A layer sees only itself and the layers below it: its include directory is
# a view of the tree that holds just those folders (symbolic links), so an
# include that reaches upward does not compile.
#   tn_include_view(<target> <folders relative to the tree root...>)
function(tn_include_view target)
  set(_view ${CMAKE_BINARY_DIR}/include_views/${target})
  foreach(folder ${ARGN})
    get_filename_component(_parent ${_view}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    if(NOT EXISTS ${_view}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_view}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${_view})
endfunction()
