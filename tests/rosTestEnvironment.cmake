# pelno_ros_test_environment(<test program> [ENVIRONMENT <VAR=value>...])
#
# Gives every test of a ROS 2 test program the environment it needs, whatever shell
# ctest runs from: a ROS_DOMAIN_ID of its own, so that tests running in parallel
# (of one program or of several) never see each other's nodes or parameter events;
# DDS traffic kept on 127.0.0.1 with no multicast; the ROS 2 install the build was
# configured against (the middleware is loaded by name at run time); the ROS log
# files inside the build tree. The fixtures also give each test process a namespace
# of its own (see tests/support/ros), for when more tests than domains run at once.
# ENVIRONMENT adds variables or replaces the defaults of the same name.
#
# pelno_ros_add_test(<name> COMMAND <command>... [PROPERTIES <property> <value>...]
#                    [ENVIRONMENT <VAR=value>...])
#
# Adds one ROS 2 test that is no discovered test program (a launch test), with the
# same environment.
set(PELNO_TEST_ROS_DOMAIN_FIRST 20 CACHE STRING "Lowest ROS_DOMAIN_ID given to ROS 2 tests")
set(PELNO_TEST_ROS_DOMAIN_LAST 101 CACHE STRING "Highest ROS_DOMAIN_ID given to ROS 2 tests; then the ids wrap around")
if(DEFINED ENV{RMW_IMPLEMENTATION})
  set(PELNO_TEST_RMW "$ENV{RMW_IMPLEMENTATION}")
else()
  find_package(rmw_cyclonedds_cpp QUIET)
  set(PELNO_TEST_RMW "")
  if(rmw_cyclonedds_cpp_FOUND)
    set(PELNO_TEST_RMW rmw_cyclonedds_cpp)
  endif()
endif()

function(pelno_ros_test_environment target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  _pelno_ros_test_script(${target} "" "${ARG_ENVIRONMENT}")
endfunction()

function(pelno_ros_add_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;PROPERTIES;ENVIRONMENT" ${ARGN})
  # Added by the script, which ctest runs before the tests that add_test() would
  # add: the environment is set there, with the domain count.
  set(preface "add_test([==[${name}]==]")
  foreach(argument IN LISTS ARG_COMMAND)
    string(APPEND preface " [==[${argument}]==]")
  endforeach()
  string(APPEND preface ")\n")
  if(ARG_PROPERTIES)
    string(APPEND preface "set_tests_properties([==[${name}]==] PROPERTIES")
    foreach(value IN LISTS ARG_PROPERTIES)
      string(APPEND preface " [==[${value}]==]")
    endforeach()
    string(APPEND preface ")\n")
  endif()
  string(APPEND preface "set([==[${name}_TESTS]==] [==[${name}]==])\n")
  _pelno_ros_test_script(${name} "${preface}" "${ARG_ENVIRONMENT}")
endfunction()

# Writes the script that sets the environment of the tests in <name>_TESTS, after
# the preface.
function(_pelno_ros_test_script name preface extra_environment)
  set(environment
    "ROS_LOCALHOST_ONLY=1"
    "CYCLONEDDS_URI=<CycloneDDS><Domain><General><AllowMulticast>false</AllowMulticast></General><Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>100</MaxAutoParticipantIndex></Discovery></Domain></CycloneDDS>"
    "ROS_LOG_DIR=${CMAKE_BINARY_DIR}/ros_log"
    "AMENT_PREFIX_PATH=$ENV{AMENT_PREFIX_PATH}"
    "LD_LIBRARY_PATH=$ENV{LD_LIBRARY_PATH}")
  if(PELNO_TEST_RMW)
    list(APPEND environment "RMW_IMPLEMENTATION=${PELNO_TEST_RMW}")
  endif()
  foreach(variable IN LISTS extra_environment)
    string(REGEX REPLACE "=.*" "" variable_name "${variable}")
    list(FILTER environment EXCLUDE REGEX "^${variable_name}=")
    list(APPEND environment "${variable}")
  endforeach()

  # rclcpp hands its std::allocator to rcl with a deallocate that always passes size 1
  # (allocator_common.hpp, retyped_deallocate), so AddressSanitizer's sized-delete
  # check aborts every process at its first node. Only that check is turned off, for
  # the ROS 2 test programs and the node programs they start; whatever the preset's
  # ASAN_OPTIONS ask for still holds.
  set(modification "")
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    set(modification "ASAN_OPTIONS=path_list_append:new_delete_type_mismatch=0")
  endif()

  # The tests are only known once discovered, so the property is set by a script
  # that ctest runs after the discovery (bracket arguments: the values hold quotes).
  # The scripts of all programs run in one scope: the domain count goes on across them.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${script}
    "if(NOT DEFINED pelno_ros_domain)\n"
    "  set(pelno_ros_domain ${PELNO_TEST_ROS_DOMAIN_FIRST})\n"
    "endif()\n"
    "${preface}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set(pelno_environment \"ROS_DOMAIN_ID=\${pelno_ros_domain}\" [==[${environment}]==])\n"
    "  set_tests_properties(\${test} PROPERTIES ENVIRONMENT \"\${pelno_environment}\"\n"
    "    ENVIRONMENT_MODIFICATION [==[${modification}]==])\n"
    "  math(EXPR pelno_ros_domain \"\${pelno_ros_domain} + 1\")\n"
    "  if(pelno_ros_domain GREATER ${PELNO_TEST_ROS_DOMAIN_LAST})\n"
    "    set(pelno_ros_domain ${PELNO_TEST_ROS_DOMAIN_FIRST})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
