/*
 * Defines a camera calibration message. It carries the image size, a distortion model name with a
 * variable-length coefficient list d, fixed-size k, r and p arrays of 9, 9 and 12 doubles, binning
 * and a region of interest. Equality compares all eleven members.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor_msgs/msg/region_of_interest.hpp"
#include "std_msgs/msg/header.hpp"

namespace sensor_msgs::msg {

struct CameraInfo {
  ROS2_STANDIN_MESSAGE(CameraInfo)
  bool operator==(const CameraInfo& other) const {
    return header == other.header && height == other.height && width == other.width &&
           distortion_model == other.distortion_model && d == other.d && k == other.k && r == other.r &&
           p == other.p && binning_x == other.binning_x && binning_y == other.binning_y && roi == other.roi;
  }

  std_msgs::msg::Header header;
  uint32_t height{0};
  uint32_t width{0};
  std::string distortion_model;
  std::vector<double> d;
  std::array<double, 9> k{};
  std::array<double, 9> r{};
  std::array<double, 12> p{};
  uint32_t binning_x{0};
  uint32_t binning_y{0};
  RegionOfInterest roi;
};

}  // namespace sensor_msgs::msg
