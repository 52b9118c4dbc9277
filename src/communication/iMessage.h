#pragma once

#include <cstddef>
#include <cstdint>

namespace pelno::communication {

// What the transport and the handlers need of one frame.
class IMessage {
 public:
  virtual uint32_t GetMessageID() const = 0;
  virtual void SetCounter(uint32_t const& counter) = 0;
  virtual void ForceValidity() = 0;
  virtual uint8_t const* GetPData() const = 0;
  virtual size_t GetByteLength() const = 0;
  virtual ~IMessage() = default;

 protected:
  IMessage() = default;
  IMessage(IMessage const&) = default;
  IMessage& operator=(IMessage const&) = default;
  IMessage(IMessage&&) = default;
  IMessage& operator=(IMessage&&) = default;
};

}  // namespace pelno::communication
