# pelno_find_ros2_packages(<package>...)
#
# Makes the ROS 2 packages available under the names a sourced Humble install gives:
# link rclcpp::rclcpp, rclcpp_lifecycle::rclcpp_lifecycle and ${<package>_TARGETS} of
# each message package (sensor_msgs, diagnostic_msgs, std_srvs, ...). With a real
# install every package is found with find_package; without one, all of them are the
# in-process stand-in of platform/ros2.
macro(pelno_find_ros2_packages)
  if(TARGET pelno_ros2_platform)
    foreach(_pelno_ros2_package ${ARGN})
      set(${_pelno_ros2_package}_FOUND TRUE)
      set(${_pelno_ros2_package}_TARGETS pelno_ros2_platform)
      set(${_pelno_ros2_package}_LIBRARIES pelno_ros2_platform)
    endforeach()
  else()
    foreach(_pelno_ros2_package ${ARGN})
      find_package(${_pelno_ros2_package} REQUIRED)
    endforeach()
  endif()
endmacro()
