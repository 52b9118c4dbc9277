#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelno/sdk/image.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno_ros2/export.hpp"
#include "rclcpp/time.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

namespace pelno_ros2::utils {

// ROS time (RCL_ROS_TIME) of an SDK stamp in microseconds. Stamps past the signed
// 64-bit nanosecond range give the largest representable time instead of wrapping.
PELNO_ROS2_UTILS_API rclcpp::Time sdkTimeToRos(uint64_t timestampUs);

// One scan line as an unordered cloud of 26-byte packed points: x, y, z, intensity
// (float32), ambient (uint16), distance, confidence (float32); metres for lengths.
// Points with a negative or NaN distance stay in place as NaN records.
// stampUs 0 takes the cloud's own line time. An empty cloud gives an empty result;
// getter exceptions pass through, and a cloud whose columns are shorter than its
// point count throws std::runtime_error.
PELNO_ROS2_UTILS_API std::shared_ptr<sensor_msgs::msg::PointCloud2> convertPointCloud(
    std::unique_ptr<pelno::sdk::IPointCloud> cloud, const std::string& frameId, uint64_t stampUs);

// BayerRG8 -> bayer_rggb8, BayerRG12 -> bayer_rggb16, RGB8 -> rgb8, RGB12 -> rgb16,
// pixel bytes unchanged. BayerRG12packed is unpacked to bayer_rggb16 (12-bit values in
// little-endian 16-bit words, as BayerRG12), so data is always step x height bytes for
// it. Throws std::runtime_error("Unsupported pixel format") for other formats, and
// "<format> image holds fewer pixel bytes than its size needs" when the pixel data is
// shorter than step x height (longer data is taken whole). The pixel bytes of an SDK
// image are moved into the message, not copied.
PELNO_ROS2_UTILS_API std::shared_ptr<sensor_msgs::msg::Image> convertImage(std::unique_ptr<pelno::sdk::IImage> image,
                                                                           const std::string& frameId);
// The same into a message of the caller's, leaving the image without its pixel bytes
// (pelno::sdk::TakePixelData), so that their buffer can be handed back to it after
// publishing (pelno::sdk::ReturnPixelBuffer). A packed mosaic is unpacked in that
// buffer. On a throw the image keeps its pixels.
PELNO_ROS2_UTILS_API void convertImageInto(pelno::sdk::IImage& image, const std::string& frameId,
                                           sensor_msgs::msg::Image& message);

}  // namespace pelno_ros2::utils
