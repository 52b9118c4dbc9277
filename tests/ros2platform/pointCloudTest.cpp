/*
 * Checks the point cloud helpers. PointCloud2Modifier lays out fields back to back and sizes the
 * data buffer, and PointCloud2Iterator reads and writes one named field per point. The image
 * encoding helpers report channel count and bit depth. setLidarFields gives several tests the same
 * seven-field layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor_msgs/image_encodings.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "sensor_msgs/msg/point_field.hpp"
#include "sensor_msgs/point_cloud2_iterator.hpp"

namespace {

using sensor_msgs::PointCloud2Modifier;
using sensor_msgs::msg::PointCloud2;
using sensor_msgs::msg::PointField;

// Seven single-count fields, six FLOAT32 and one UINT16. The leading count must match the number
// of name, count and type triples that follow.
void setLidarFields(PointCloud2& cloud) {
  PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2Fields(7, "x", 1, PointField::FLOAT32, "y", 1, PointField::FLOAT32, "z", 1,
                                PointField::FLOAT32, "intensity", 1, PointField::FLOAT32, "ambient", 1,
                                PointField::UINT16, "distance", 1, PointField::FLOAT32, "confidence", 1,
                                PointField::FLOAT32);
}

// Offsets run on with no alignment: ambient at 16 takes 2 bytes, so distance starts at 18, not 20.
// That makes point_step 6*4 + 2 = 26. With width 3 and height 1, row_step and the data size are
// 3*26 = 78, and resize(5) gives 5*26 = 130.
TEST(PointCloud2Modifier, PacksFieldsWithoutPadding) {
  PointCloud2 cloud;
  cloud.height = 1;
  cloud.width = 3;
  setLidarFields(cloud);

  struct Expected {
    const char* name;
    uint32_t offset;
    uint8_t datatype;
  };
  const Expected expected[] = {{"x", 0, PointField::FLOAT32},          {"y", 4, PointField::FLOAT32},
                               {"z", 8, PointField::FLOAT32},          {"intensity", 12, PointField::FLOAT32},
                               {"ambient", 16, PointField::UINT16},    {"distance", 18, PointField::FLOAT32},
                               {"confidence", 22, PointField::FLOAT32}};
  ASSERT_EQ(cloud.fields.size(), 7u);
  for (size_t i = 0; i < cloud.fields.size(); ++i) {
    EXPECT_EQ(cloud.fields[i].name, expected[i].name);
    EXPECT_EQ(cloud.fields[i].offset, expected[i].offset) << expected[i].name;
    EXPECT_EQ(cloud.fields[i].datatype, expected[i].datatype) << expected[i].name;
    EXPECT_EQ(cloud.fields[i].count, 1u);
  }
  EXPECT_EQ(cloud.point_step, 26u);
  EXPECT_EQ(cloud.row_step, 78u);
  EXPECT_EQ(cloud.data.size(), 78u);

  PointCloud2Modifier modifier(cloud);
  modifier.resize(5);
  EXPECT_EQ(cloud.width, 5u);
  EXPECT_EQ(cloud.row_step, 130u);
  EXPECT_EQ(cloud.data.size(), 130u);
  EXPECT_EQ(modifier.size(), 5u);
  modifier.clear();
  EXPECT_EQ(cloud.width, 0u);
  EXPECT_EQ(cloud.row_step, 0u);
  EXPECT_TRUE(cloud.data.empty());
}

// Resizing to zero points keeps the fields and point_step, so an empty cloud still describes its
// layout.
TEST(PointCloud2Modifier, EmptyCloudKeepsItsFields) {
  PointCloud2 cloud;
  cloud.height = 1;
  cloud.width = 0;
  setLidarFields(cloud);
  PointCloud2Modifier(cloud).resize(0);

  EXPECT_EQ(cloud.fields.size(), 7u);
  EXPECT_EQ(cloud.point_step, 26u);
  EXPECT_EQ(cloud.row_step, 0u);
  EXPECT_TRUE(cloud.data.empty());
  EXPECT_EQ(PointCloud2Modifier(cloud).size(), 0u);
}

// Datatype 9 is not one of the PointField constants and must be refused with its number in the
// message. point_step stays 0, yet size() must return 0 and an iterator over "x" must already
// equal its end.
TEST(PointCloud2Modifier, RejectsUnknownDatatypeAndSurvivesZeroStep) {
  PointCloud2 cloud;
  try {
    PointCloud2Modifier(cloud).setPointCloud2Fields(1, "x", 1, 9);
    FAIL() << "datatype 9 must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PointField of type 9 does not exist");
  }
  cloud.data.resize(10);
  EXPECT_EQ(PointCloud2Modifier(cloud).size(), 0u);  // point_step 0
  sensor_msgs::PointCloud2ConstIterator<float> none(cloud, "x");
  EXPECT_FALSE(none != none.end());
}

// Four floats give a 16-byte step. it[n] reaches the n-th float after the iterator's field within
// the same point.
TEST(PointCloud2Iterator, WritesAndReadsEachPointsField) {
  PointCloud2 cloud;
  cloud.height = 1;
  cloud.width = 3;
  PointCloud2Modifier(cloud).setPointCloud2Fields(4, "x", 1, PointField::FLOAT32, "y", 1, PointField::FLOAT32, "z",
                                                  1, PointField::FLOAT32, "intensity", 1, PointField::FLOAT32);
  ASSERT_EQ(cloud.point_step, 16u);

  float value = 0.0f;
  for (sensor_msgs::PointCloud2Iterator<float> it(cloud, "x"); it != it.end(); ++it) {
    it[0] = value;        // x
    it[1] = value + 0.5f;  // y, the next float of the point
    value += 1.0f;
  }
  // intensity + 2 lands on the third point, at byte 2*16 + 12.
  sensor_msgs::PointCloud2Iterator<float> intensity(cloud, "intensity");
  *(intensity + 2) = 7.0f;

  // Reads the third point straight from the byte buffer: x is 2.0 and y is 2.5 from the loop, and
  // intensity is 7.0 from the direct write.
  float raw[4];
  std::memcpy(raw, cloud.data.data() + 2 * 16, sizeof(raw));
  EXPECT_EQ(raw[0], 2.0f);
  EXPECT_EQ(raw[1], 2.5f);
  EXPECT_EQ(raw[3], 7.0f);

  std::vector<float> ys;
  for (sensor_msgs::PointCloud2ConstIterator<float> it(cloud, "y"); it != it.end(); ++it) ys.push_back(*it);
  EXPECT_EQ(ys, (std::vector<float>{0.5f, 1.5f, 2.5f}));
  EXPECT_THROW(sensor_msgs::PointCloud2ConstIterator<float>(cloud, "nope"), std::runtime_error);
}

// Two 4-byte points plus 3 stray bytes. The stray bytes do not form a whole point, so iteration
// must stop after 2.
TEST(PointCloud2Iterator, VisitsOnlyWholePoints) {
  PointCloud2 cloud;
  cloud.height = 1;
  cloud.width = 2;
  PointCloud2Modifier(cloud).setPointCloud2Fields(1, "x", 1, PointField::FLOAT32);
  cloud.data.resize(cloud.data.size() + 3);  // a torn last point

  int visited = 0;
  for (sensor_msgs::PointCloud2ConstIterator<float> it(cloud, "x"); it != it.end(); ++it) ++visited;
  EXPECT_EQ(visited, 2);
}

TEST(ImageEncodings, DescribeChannelsAndDepth) {
  namespace enc = sensor_msgs::image_encodings;
  EXPECT_EQ(enc::numChannels(enc::BAYER_RGGB8), 1);
  EXPECT_EQ(enc::bitDepth(enc::BAYER_RGGB16), 16);
  EXPECT_EQ(enc::numChannels(enc::RGB16), 3);
  EXPECT_EQ(enc::bitDepth(enc::RGB8), 8);
  EXPECT_TRUE(enc::isBayer(enc::BAYER_RGGB16));
  // An unknown encoding name throws rather than yielding a default channel count.
  EXPECT_THROW(enc::numChannels("unknown"), std::runtime_error);
}

}  // namespace
