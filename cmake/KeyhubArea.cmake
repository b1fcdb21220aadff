# An area of keyhub (src/api, src/core, ...) is a folder with include/ and src/.
# Its sources join the one keyhub library; its headers are public.
function(keyhub_area target dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  target_sources(${target} PRIVATE ${_sources})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${dir}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# One test program per test folder: every *Test.cpp in it, with the shared test main. PREFIX
# puts a word before each test's name, so that `ctest -R word` picks the folder's tests; other
# arguments are further sources.
function(keyhub_test_folder name dir)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "PREFIX" "")
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*Test.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE keyhub_testsupport)
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# A program of the installation folder ("Home", where keyhub, the installer and the browsers
# start it), finding keyhub in the library folder of the same prefix.
function(keyhub_install_program target)
  file(RELATIVE_PATH _para_lib /${KEYHUB_INSTALL_HOME} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_para_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${KEYHUB_INSTALL_HOME})
endfunction()
