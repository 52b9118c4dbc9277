/*
 * Builds and reads the byte layout of a PointCloud2. addPointField and setPointCloud2Fields append
 * PointField entries back to back and set point_step, row_step and the data size from them.
 * PointCloud2Modifier then resizes or clears the cloud while keeping its height and width
 * consistent with the data length. The iterators look up one field by name and step through data
 * one point_step at a time, reading that field's bytes in place as T. The modifier and the
 * iterators hold references or raw pointers into the message, so the message must outlive them.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "sensor_msgs/msg/point_cloud2.hpp"

namespace sensor_msgs {

// Bytes of one element of a PointField datatype.
inline int sizeOfPointField(int datatype) {
  switch (datatype) {
    case msg::PointField::INT8:
    case msg::PointField::UINT8: return 1;
    case msg::PointField::INT16:
    case msg::PointField::UINT16: return 2;
    case msg::PointField::INT32:
    case msg::PointField::UINT32:
    case msg::PointField::FLOAT32: return 4;
    case msg::PointField::FLOAT64: return 8;
    // Any other code, including the default datatype 0, is rejected here, and callers such as
    // setPointCloud2Fields let the exception propagate.
    default: throw std::runtime_error("PointField of type " + std::to_string(datatype) + " does not exist");
  }
}

// Appends one field at the given offset and returns the offset just behind it: fields
// are packed without alignment padding.
inline int addPointField(msg::PointCloud2& cloud_msg, const std::string& name, int count, int datatype, int offset) {
  msg::PointField field;
  field.name = name;
  field.offset = static_cast<uint32_t>(offset);
  field.datatype = static_cast<uint8_t>(datatype);
  field.count = static_cast<uint32_t>(count);
  cloud_msg.fields.push_back(field);
  // Example: three FLOAT32 elements at offset 4 return 4 + 3 * 4 = 16, the offset for the next
  // field.
  return offset + count * sizeOfPointField(datatype);
}

// Edits a cloud through a stored reference, so the wrapped message must outlive this modifier.
class PointCloud2Modifier {
 public:
  explicit PointCloud2Modifier(msg::PointCloud2& cloud_msg) : cloud_msg_(cloud_msg) {}

  // Counts only whole points: 25 data bytes with point_step 12 give 2. A zero point_step gives 0
  // instead of dividing by zero.
  size_t size() const { return cloud_msg_.point_step == 0 ? 0 : cloud_msg_.data.size() / cloud_msg_.point_step; }

  void reserve(size_t size) { cloud_msg_.data.reserve(size * cloud_msg_.point_step); }

  // Keeps the shape consistent with the new size. A single-row cloud grows its width and row_step.
  // A single-column cloud grows only its height, and row_step stays unchanged. Any other shape is
  // flattened to one row of size points.
  void resize(size_t size) {
    cloud_msg_.data.resize(size * cloud_msg_.point_step);
    if (cloud_msg_.height == 1) {
      cloud_msg_.width = static_cast<uint32_t>(size);
      cloud_msg_.row_step = static_cast<uint32_t>(size * cloud_msg_.point_step);
    } else if (cloud_msg_.width == 1) {
      cloud_msg_.height = static_cast<uint32_t>(size);
    } else {
      cloud_msg_.height = 1;
      cloud_msg_.width = static_cast<uint32_t>(size);
      cloud_msg_.row_step = static_cast<uint32_t>(size * cloud_msg_.point_step);
    }
  }

  // Mirrors resize: a single-column cloud keeps its width and row_step, and every other shape has
  // its counts zeroed.
  void clear() {
    cloud_msg_.data.clear();
    if (cloud_msg_.height == 1) {
      cloud_msg_.row_step = cloud_msg_.width = 0;
    } else if (cloud_msg_.width == 1) {
      cloud_msg_.height = 0;
    } else {
      cloud_msg_.row_step = cloud_msg_.width = cloud_msg_.height = 0;
    }
  }

  // Takes n_fields triples (const char* name, int count, int datatype), lays them out
  // back to back and sizes the data for the cloud's current height and width.
  void setPointCloud2Fields(int n_fields, ...) {
    cloud_msg_.fields.clear();
    // A negative n_fields reserves nothing and the loop below adds no fields.
    cloud_msg_.fields.reserve(static_cast<size_t>(n_fields > 0 ? n_fields : 0));
    va_list vl;
    va_start(vl, n_fields);
    int offset = 0;
    for (int i = 0; i < n_fields; ++i) {
      // Each triple must be passed exactly as const char*, int, int; va_arg with any other
      // argument types is undefined behavior.
      const std::string name(va_arg(vl, const char*));
      const int count = va_arg(vl, int);
      const int datatype = va_arg(vl, int);
      // va_end must run before the exception leaves the function. Fields added before the failing
      // one stay in the message, while point_step, row_step and data keep their old values.
      try {
        offset = addPointField(cloud_msg_, name, count, datatype, offset);
      } catch (...) {
        va_end(vl);
        throw;
      }
    }
    va_end(vl);
    // Example: x, y and z, each one FLOAT32, give point_step 12. With width 10 and height 1,
    // row_step becomes 120 and data 120 bytes. A cloud with width or height 0 ends up with empty
    // data.
    cloud_msg_.point_step = static_cast<uint32_t>(offset);
    cloud_msg_.row_step = cloud_msg_.width * cloud_msg_.point_step;
    cloud_msg_.data.resize(static_cast<size_t>(cloud_msg_.height) * cloud_msg_.row_step);
  }

 protected:
  msg::PointCloud2& cloud_msg_;
};

namespace impl {

// Walks one field through the points of a cloud. T is the element type, TT the same
// with the constness of the cloud, U the byte type and C the cloud type; V is the
// derived iterator template. Only whole points are visited.
template <typename T, typename TT, typename U, typename C, template <typename> class V>
class PointCloud2IteratorBase {
 public:
  PointCloud2IteratorBase() = default;

  // Throws if the field is missing. end_ is rounded down to whole points, so 25 bytes with
  // point_step 12 end at byte 24 after two points.
  PointCloud2IteratorBase(C& cloud_msg, const std::string& field_name)
      : data_char_(cloud_msg.data.data()),
        field_offset_(fieldOffset(cloud_msg, field_name)),
        point_step_(cloud_msg.point_step) {
    end_ = point_step_ == 0 ? 0 : cloud_msg.data.size() / point_step_ * point_step_;
  }

  // Reads element i of a multi-element field within the current point, stepping sizeof(TT) bytes
  // per element from the field's offset.
  TT& operator[](size_t i) const { return *(reinterpret_cast<TT*>(data_char_ + position_ + field_offset_) + i); }

  TT& operator*() const { return *reinterpret_cast<TT*>(data_char_ + position_ + field_offset_); }

  // Moves one whole point forward, so after n increments the iterator sits at byte n * point_step
  // of data.
  V<T>& operator++() {
    position_ += point_step_;
    return *static_cast<V<T>*>(this);
  }

  V<T> operator+(int i) {
    V<T> res = *static_cast<V<T>*>(this);
    res.position_ += static_cast<size_t>(i) * point_step_;
    return res;
  }

  V<T>& operator+=(int i) {
    position_ += static_cast<size_t>(i) * point_step_;
    return *static_cast<V<T>*>(this);
  }

  // Iterators over different buffers compare unequal even at the same position, so a loop must
  // compare against end() of the same cloud.
  bool operator!=(const V<T>& iter) const { return iter.position_ != position_ || iter.data_char_ != data_char_; }

  // Returns a copy positioned just past the last whole point, found once in the constructor.
  V<T> end() const {
    V<T> res = *static_cast<const V<T>*>(this);
    res.position_ = end_;
    return res;
  }

 private:
  // Returns the offset of the first field with a matching name, so a duplicate name later in the
  // list is never reached.
  static size_t fieldOffset(const msg::PointCloud2& cloud_msg, const std::string& field_name) {
    for (const auto& field : cloud_msg.fields) {
      if (field.name == field_name) return field.offset;
    }
    throw std::runtime_error("Field " + field_name + " does not exist");
  }

  // Points into the data buffer as it was at construction, so the cloud's data must not be resized
  // or reallocated while the iterator is in use.
  U* data_char_{nullptr};
  size_t field_offset_{0};
  size_t point_step_{0};
  size_t position_{0};
  size_t end_{0};
};

}  // namespace impl

// Gives writable access to a field's values in a non-const cloud.
template <typename T>
class PointCloud2Iterator
    : public impl::PointCloud2IteratorBase<T, T, unsigned char, msg::PointCloud2, PointCloud2Iterator> {
 public:
  PointCloud2Iterator() = default;
  PointCloud2Iterator(msg::PointCloud2& cloud_msg, const std::string& field_name)
      : impl::PointCloud2IteratorBase<T, T, unsigned char, msg::PointCloud2, sensor_msgs::PointCloud2Iterator>(
            cloud_msg, field_name) {}
};

// Gives read-only access, for clouds available only as const.
template <typename T>
class PointCloud2ConstIterator
    : public impl::PointCloud2IteratorBase<T, const T, const unsigned char, const msg::PointCloud2,
                                           PointCloud2ConstIterator> {
 public:
  PointCloud2ConstIterator() = default;
  PointCloud2ConstIterator(const msg::PointCloud2& cloud_msg, const std::string& field_name)
      : impl::PointCloud2IteratorBase<T, const T, const unsigned char, const msg::PointCloud2,
                                      sensor_msgs::PointCloud2ConstIterator>(cloud_msg, field_name) {}
};

}  // namespace sensor_msgs
