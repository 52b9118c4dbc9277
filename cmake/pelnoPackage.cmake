# Installed package: the SDK (and, against a real ROS 2, the bridge) for
# find_package(PelnoSDK); against a sourced ROS 2 also the ament package that
# package.xml describes, so that `ros2 run pelno_sdk pelno_lidar_node` finds the
# programs installed in lib/pelno_sdk, `ros2 launch pelno_sdk lidar.launch.py` the
# launch files in share/pelno_sdk, and component containers the node components.
include(CMakePackageConfigHelpers)
set(PELNO_CONFIG_DESTINATION lib/cmake/PelnoSDK)
install(EXPORT PelnoSDKTargets NAMESPACE Pelno:: DESTINATION ${PELNO_CONFIG_DESTINATION})
if(TARGET pelno_ros2_utils)
  install(EXPORT PelnoRos2UtilsTargets NAMESPACE Pelno:: DESTINATION ${PELNO_CONFIG_DESTINATION})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PelnoSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/PelnoSDKConfig.cmake INSTALL_DESTINATION ${PELNO_CONFIG_DESTINATION})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/PelnoSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PelnoSDKConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/PelnoSDKConfigVersion.cmake
  DESTINATION ${PELNO_CONFIG_DESTINATION})

if(TARGET pelno_ros2_utils)
  find_package(ament_cmake REQUIRED)
  # Here, where ament_package() writes the resource index: component containers find
  # the node classes of this package through it.
  rclcpp_components_register_nodes(pelno_lidar_component "pelno_ros2::PelnoLidarNode")
  rclcpp_components_register_nodes(pelno_camera_component "pelno_ros2::PelnoCameraNode")
  ament_package()
endif()
