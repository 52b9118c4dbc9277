/*
 * Names the supported image encodings as string constants and classifies an encoding string by
 * comparing it against them. isColor, isMono and hasAlpha test exact membership, while isBayer
 * only checks the "bayer_" prefix. numChannels and bitDepth build on these tests and throw
 * std::runtime_error for any encoding they do not recognize, so callers must be ready for unknown
 * strings.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sensor_msgs::image_encodings {

const char RGB8[] = "rgb8";
const char RGBA8[] = "rgba8";
const char RGB16[] = "rgb16";
const char RGBA16[] = "rgba16";
const char BGR8[] = "bgr8";
const char BGRA8[] = "bgra8";
const char BGR16[] = "bgr16";
const char BGRA16[] = "bgra16";
const char MONO8[] = "mono8";
const char MONO16[] = "mono16";
const char BAYER_RGGB8[] = "bayer_rggb8";
const char BAYER_BGGR8[] = "bayer_bggr8";
const char BAYER_GBRG8[] = "bayer_gbrg8";
const char BAYER_GRBG8[] = "bayer_grbg8";
const char BAYER_RGGB16[] = "bayer_rggb16";
const char BAYER_BGGR16[] = "bayer_bggr16";
const char BAYER_GBRG16[] = "bayer_gbrg16";
const char BAYER_GRBG16[] = "bayer_grbg16";
const char YUV422[] = "yuv422";

inline bool isColor(const std::string& encoding) {
  return encoding == RGB8 || encoding == BGR8 || encoding == RGBA8 || encoding == BGRA8 || encoding == RGB16 ||
         encoding == BGR16 || encoding == RGBA16 || encoding == BGRA16;
}

inline bool isMono(const std::string& encoding) { return encoding == MONO8 || encoding == MONO16; }

// rfind at position 0 is a prefix test, so any string starting with "bayer_" counts, not only the
// eight listed Bayer constants.
inline bool isBayer(const std::string& encoding) { return encoding.rfind("bayer_", 0) == 0; }

inline bool hasAlpha(const std::string& encoding) {
  return encoding == RGBA8 || encoding == BGRA8 || encoding == RGBA16 || encoding == BGRA16;
}

// The checks run in order, so mono and Bayer come first; yuv422 is the only encoding with 2
// channels.
inline int numChannels(const std::string& encoding) {
  if (isMono(encoding) || isBayer(encoding)) return 1;
  if (encoding == RGB8 || encoding == BGR8 || encoding == RGB16 || encoding == BGR16) return 3;
  if (hasAlpha(encoding)) return 4;
  if (encoding == YUV422) return 2;
  throw std::runtime_error("Unknown encoding " + encoding);
}

inline int bitDepth(const std::string& encoding) {
  if (encoding == YUV422) return 8;
  if (isMono(encoding) || isBayer(encoding) || isColor(encoding)) {
    // Depth is read from the suffix: "bayer_rggb16" ends in "16" and gives 16, while "rgb8" or any
    // other prefix-matched Bayer name gives 8.
    return encoding.size() >= 2 && encoding.compare(encoding.size() - 2, 2, "16") == 0 ? 16 : 8;
  }
  throw std::runtime_error("Unknown encoding " + encoding);
}

}  // namespace sensor_msgs::image_encodings
