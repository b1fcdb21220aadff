# An area of keyhub (src/api, src/core, ...) is a folder with include/ and src/, built as an
# object library. It sees its own headers and those of the areas named after BELOW (and what they
# see in turn), never those of an area above it: an include that runs up the layer order fails
# to compile. Every area's objects join the one keyhub library. LIBRARIES are outside libraries
# its sources call.
function(keyhub_area name dir)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "BELOW;LIBRARIES")
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  add_library(${name} OBJECT ${_sources})
  target_compile_definitions(${name} PRIVATE KEYHUB_BUILDING)
  target_compile_options(${name} PRIVATE ${KEYHUB_IN_HOST_WARNINGS})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}/include>)
  target_link_libraries(${name} PUBLIC ${ARG_BELOW} PRIVATE ${ARG_LIBRARIES})
endfunction()

# One test program per test folder: every *Test.cpp in it, with the shared test main. PREFIX
# puts a word before each test's name, so that `ctest -R word` picks the folder's tests; other
# arguments are further sources. A test's limit is the one scripts/test gives the whole run: on a
# starved machine the heavier ones (a real install raced by a user, a signature through the local
# service) need minutes of waiting for CPU, and a hung one still ends with its backtraces. The
# tests' own waits are bounded by the same limit (tests/support/Poll.h).
set(KEYHUB_TEST_LIMIT_SECONDS 600)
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
    # CTest may run any test beside others unless it is listed to run alone (below), which
    # takes this mark away: the tests' key and pointer helpers refuse to run with it.
    PROPERTIES TIMEOUT ${KEYHUB_TEST_LIMIT_SECONDS} ENVIRONMENT KEYHUB_TEST_BESIDE_OTHERS=1)
endfunction()

# A program of the installation folder ("Home", where keyhub, the installer and the browsers
# start it), finding keyhub in the library folder of the same prefix.
function(keyhub_install_program target)
  file(RELATIVE_PATH _para_lib /${KEYHUB_INSTALL_HOME} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_para_lib}")
  keyhub_install_after_guard()
  install(TARGETS ${target} RUNTIME DESTINATION ${KEYHUB_INSTALL_HOME})
endfunction()
