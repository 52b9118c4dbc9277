# pelno_ros_test_environment(<test program>)
#
# Gives every test of a ROS 2 test program the environment it needs, whatever shell
# ctest runs from: a ROS_DOMAIN_ID of the program's own, so that programs running in
# parallel never see each other's nodes; DDS traffic kept on 127.0.0.1 with no
# multicast; the ROS 2 install the build was configured against (the middleware is
# loaded by name at run time); the ROS log files inside the build tree.
# Tests of one program run in parallel too: the fixtures give each test process a
# namespace of its own (see tests/support/ros).
set(PELNO_TEST_ROS_DOMAIN_BASE 60 CACHE STRING "First ROS_DOMAIN_ID given to the ROS 2 test programs (one each, up to 101)")
if(DEFINED ENV{RMW_IMPLEMENTATION})
  set(PELNO_TEST_RMW "$ENV{RMW_IMPLEMENTATION}")
else()
  find_package(rmw_cyclonedds_cpp QUIET)
  set(PELNO_TEST_RMW "")
  if(rmw_cyclonedds_cpp_FOUND)
    set(PELNO_TEST_RMW rmw_cyclonedds_cpp)
  endif()
endif()
set_property(GLOBAL PROPERTY PELNO_NEXT_ROS_DOMAIN ${PELNO_TEST_ROS_DOMAIN_BASE})

function(pelno_ros_test_environment target)
  get_property(domain GLOBAL PROPERTY PELNO_NEXT_ROS_DOMAIN)
  math(EXPR next "${domain} + 1")
  set_property(GLOBAL PROPERTY PELNO_NEXT_ROS_DOMAIN ${next})
  if(domain GREATER 101)
    message(FATAL_ERROR "ROS 2 tests: out of domain ids (PELNO_TEST_ROS_DOMAIN_BASE=${PELNO_TEST_ROS_DOMAIN_BASE})")
  endif()

  set(environment
    "ROS_DOMAIN_ID=${domain}"
    "ROS_LOCALHOST_ONLY=1"
    "CYCLONEDDS_URI=<CycloneDDS><Domain><General><AllowMulticast>false</AllowMulticast></General><Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>100</MaxAutoParticipantIndex></Discovery></Domain></CycloneDDS>"
    "ROS_LOG_DIR=${CMAKE_BINARY_DIR}/ros_log"
    "AMENT_PREFIX_PATH=$ENV{AMENT_PREFIX_PATH}"
    "LD_LIBRARY_PATH=$ENV{LD_LIBRARY_PATH}")
  if(PELNO_TEST_RMW)
    list(APPEND environment "RMW_IMPLEMENTATION=${PELNO_TEST_RMW}")
  endif()
  target_compile_definitions(${target} PRIVATE PELNO_TEST_ROS_DOMAIN_ID=${domain})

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
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${script}
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\${test} PROPERTIES ENVIRONMENT [==[${environment}]==]\n"
    "    ENVIRONMENT_MODIFICATION [==[${modification}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
