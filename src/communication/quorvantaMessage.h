#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "communication/iMessage.h"

namespace pelno::communication {

class QuorvantaParser;

// One frame of the sensor protocol in storage of its own: a 23-byte header, the
// payload and a 9-byte footer, all multi-byte fields little-endian.
//
// The parser hands its callback a message that borrows the frame's bytes where
// they lie in the receive ring instead of a copy of them: it lives only for the
// call, and behaves as one that owns exactly those bytes. Whatever would change
// its length or storage first takes a copy, and so does moving it elsewhere.
class QuorvantaMessage : public IMessage {
 public:
#pragma pack(push, 1)
  // The header bytes in wire order; the parser relies on the defaults below
  // (payloadSize 0) when a header fails its test.
  struct Header {
    uint8_t startSequence[8] = {};
    uint8_t fixedByte1 = 1;
    uint8_t fixedByte2 = 1;
    uint32_t counter = 0;
    uint32_t messageId = 0;
    uint32_t payloadSize = 0;
    uint8_t headerChecksum = 0;
  };
#pragma pack(pop)

  static constexpr size_t TCP_HEADER_FOOTER_SIZE = 32;
  static constexpr std::array<uint8_t, 8> START_SEQUENCE{2, 2, 2, 2, 2, 2, 2, 2};
  static constexpr std::array<uint8_t, 8> END_SEQUENCE{3, 3, 3, 3, 3, 3, 3, 3};

  // An all-zero 32-byte frame; not valid until ForceValidity.
  QuorvantaMessage();
  // A zero-filled frame of `size` payload bytes, or of `size` bytes in all.
  QuorvantaMessage(size_t const& size, bool const& isPayloadSize);
  // A received frame: copies the bytes once they pass every frame check.
  QuorvantaMessage(uint8_t const* bytes, size_t const& length);
  QuorvantaMessage(QuorvantaMessage const& other);
  QuorvantaMessage(QuorvantaMessage&& other) noexcept;
  QuorvantaMessage& operator=(QuorvantaMessage const& other);
  QuorvantaMessage& operator=(QuorvantaMessage&& other) noexcept;
  ~QuorvantaMessage() override;

  uint8_t const* GetPData() const override;
  uint8_t* GetPData();
  size_t GetByteLength() const override;
  uint32_t GetMessageID() const override;
  uint8_t const* GetPHeader() const;
  uint8_t* GetPHeader();
  uint8_t const* GetPPayLoad() const;
  uint8_t* GetPPayLoad();
  uint32_t GetPayLoadSize() const;

  void SetID(uint32_t const& id);
  void SetCounter(uint32_t const& counter) override;
  void ForceValidity() override;
  void SetPayLoadSize(size_t const& n);
  void Resize(size_t const& size, bool isPayloadSize);
  void SetMessage(Header const& header, uint8_t const* payload, size_t const& n);
  void SetMessage(uint8_t const* bytes, size_t const& length);
  void Clear();

  bool operator==(QuorvantaMessage const& other) const;
  bool IsValid() const;
  void DumpBinary(std::wstring const& path) const;

  static uint32_t ComputeCheckSum(uint8_t const* bytes, size_t const& length);
  static bool CheckStartSequence(uint8_t const* bytes, size_t const& length);
  static bool CheckEndSequence(uint8_t const* bytes, size_t const& length);
  static bool CheckHeader(uint8_t const* bytes, size_t const& length);
  static bool CheckFooter(uint8_t const* bytes, size_t const& length);
  static bool ReadHeader(Header& header, uint8_t const* bytes, size_t const& length);
  static size_t GetMessageSize(Header const& header);

 private:
  friend class QuorvantaParser;
  struct Borrowed {};
  // Bytes already checked as a whole frame, which outlive the message.
  QuorvantaMessage(Borrowed, uint8_t* bytes, size_t length);

  void _Allocate(size_t const& payloadLength);
  void _SetPointers();
  void UpdateChecksums();
  // Bytes the frame may use: the owned storage, or the borrowed frame.
  size_t StorageSize() const;
  // Turns borrowed bytes into owned storage of the same size.
  void _Own();
  // Move construction and assignment; a borrowed frame is copied.
  void TakeOver(QuorvantaMessage& other) noexcept;

  // Only ever grows; may hold more than byteLength bytes. Empty while borrowing.
  std::vector<uint8_t> data;
  size_t byteLength;
  uint8_t* pHeader;
  uint8_t* pPayload;
  uint8_t* pFooter;
  bool borrowed = false;
};

static_assert(sizeof(QuorvantaMessage::Header) == 23, "the header is 23 bytes on the wire");

}  // namespace pelno::communication
