/*
 * Builds, copies, tests and edits frames of the sensor protocol: 23-byte header, payload, then a
 * footer of one checksum byte and an 8-byte end sequence. A message either owns its bytes in
 * `data` or borrows a frame that the parser has already tested; every step that changes length or
 * storage calls _Own first. pHeader, pPayload and pFooter are recomputed after each change to
 * `data` or byteLength, because growing the vector can move its buffer. Each checksum is the low
 * byte of a plain byte sum: the header's covers bytes 0 to 21, the footer's covers header and
 * payload.
 */
#include "communication/quorvantaMessage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pelno/sdk/exception.h"
#include "pelno/sdk/utilities.h"
#include "utilities/logging.h"

// Header is copied byte for byte from the wire, so its fields must be little-endian in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame header is read in place as little-endian");

namespace pelno::communication {

using pelno::sdk::Exception;
using pelno::sdk::SensorError;

namespace {

// Header layout: start sequence at 0, the two fixed bytes at 8 and 9, then counter, message ID and
// payload size as u32 at 10, 14 and 18, and the checksum at 22; 23 + 9 footer bytes give
// TCP_HEADER_FOOTER_SIZE of 32.
constexpr size_t HEADER_SIZE = 23;
constexpr size_t FOOTER_SIZE = 9;
constexpr size_t FIXED_BYTE_1_OFFSET = 8;
constexpr size_t FIXED_BYTE_2_OFFSET = 9;
constexpr size_t COUNTER_OFFSET = 10;
constexpr size_t MESSAGE_ID_OFFSET = 14;
constexpr size_t PAYLOAD_SIZE_OFFSET = 18;
constexpr size_t HEADER_CHECKSUM_OFFSET = 22;
// payloadSize is a u32 on the wire; a longer payload could not be described and
// would make GetPayLoadSize() disagree with GetByteLength().
constexpr size_t MAX_PAYLOAD_LENGTH = std::numeric_limits<uint32_t>::max();

// Assembled byte by byte, so the field need not be aligned: bytes 00 10 00 00 give 0x1000.
uint32_t ReadU32(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Only this byte of a sum is stored: a sum of 0x1234 is written as 0x34.
uint8_t Low8(uint32_t sum) { return static_cast<uint8_t>(sum & 0xFFu); }

// The payload length of a frame given by its payload length or by its whole
// length; refuses lengths that no frame can have instead of wrapping them.
size_t PayloadLength(size_t size, bool isPayloadSize) {
  // Without this test the subtraction would wrap: a whole size of 40 gives a payload of 8, a whole
  // size of 20 is refused.
  if (!isPayloadSize && size < QuorvantaMessage::TCP_HEADER_FOOTER_SIZE) {
    throw Exception(L"[QuorvantaMessage]: A frame is at least 32 bytes long.", SensorError::UNKNOWN_ERROR);
  }
  size_t const payload = isPayloadSize ? size : size - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE;
  if (payload > MAX_PAYLOAD_LENGTH) {
    throw Exception(L"[QuorvantaMessage]: The payload length does not fit the frame's 32-bit size field.",
                    SensorError::UNKNOWN_ERROR);
  }
  return payload;
}

// Runs inside the member initializer of the receiving constructor, so a frame that fails any test
// throws before anything is copied. The length must equal 32 plus the header's payload field
// exactly, not merely cover it.
uint8_t const* CheckReceivedFrame(uint8_t const* bytes, size_t length) {
  bool consistent = QuorvantaMessage::CheckHeader(bytes, length);
  size_t payload = 0;
  if (consistent) {
    payload = ReadU32(bytes + PAYLOAD_SIZE_OFFSET);
    consistent = length == QuorvantaMessage::TCP_HEADER_FOOTER_SIZE + payload;
  }
  consistent = consistent && std::equal(QuorvantaMessage::END_SEQUENCE.begin(), QuorvantaMessage::END_SEQUENCE.end(),
                                        bytes + length - QuorvantaMessage::END_SEQUENCE.size());
  // The footer checksum byte lies at offset 23 + payload and sums every byte before it.
  consistent = consistent &&
               bytes[length - FOOTER_SIZE] == Low8(QuorvantaMessage::ComputeCheckSum(bytes, payload + HEADER_SIZE));
  if (!consistent) {
    throw Exception(L"The provided buffer does not contain a consistent TCPmessage.", SensorError::PAYLOAD_INCORRECT);
  }
  return bytes;
}

}  // namespace

QuorvantaMessage::QuorvantaMessage()
    : data(TCP_HEADER_FOOTER_SIZE, 0),
      byteLength(TCP_HEADER_FOOTER_SIZE),
      pHeader(nullptr),
      pPayload(nullptr),
      pFooter(nullptr) {
  _SetPointers();
}

// PayloadLength runs first so that a refused size throws before anything is allocated; _Allocate
// then brings the storage to 32 + payload bytes and writes the payload size field.
QuorvantaMessage::QuorvantaMessage(size_t const& size, bool const& isPayloadSize)
    : byteLength(0), pHeader(nullptr), pPayload(nullptr), pFooter(nullptr) {
  size_t const payload = PayloadLength(size, isPayloadSize);
  data.assign(size, 0);
  _Allocate(payload);
}

QuorvantaMessage::QuorvantaMessage(uint8_t const* bytes, size_t const& length)
    : data(CheckReceivedFrame(bytes, length), bytes + length),
      byteLength(length),
      pHeader(nullptr),
      pPayload(nullptr),
      pFooter(nullptr) {
  _SetPointers();
}

// Nothing is tested or copied: `data` stays empty and the three pointers point into the caller's
// bytes, which must hold a complete frame of `length` bytes.
QuorvantaMessage::QuorvantaMessage(Borrowed, uint8_t* bytes, size_t length)
    : byteLength(length), pHeader(bytes), pPayload(bytes + HEADER_SIZE), pFooter(bytes + length - FOOTER_SIZE),
      borrowed(true) {}

// The pointers start null so that copy assignment builds fresh storage of its own.
QuorvantaMessage::QuorvantaMessage(QuorvantaMessage const& other)
    : IMessage(other), byteLength(0), pHeader(nullptr), pPayload(nullptr), pFooter(nullptr) {
  *this = other;
}

QuorvantaMessage::QuorvantaMessage(QuorvantaMessage&& other) noexcept
    : IMessage(std::move(other)), byteLength(0), pHeader(nullptr), pPayload(nullptr), pFooter(nullptr) {
  TakeOver(other);
}

QuorvantaMessage& QuorvantaMessage::operator=(QuorvantaMessage const& other) {
  if (this == &other) return *this;
  // A moved-from message has nothing to copy; its wrapped payload length would ask for 4 GiB.
  if (other.byteLength < TCP_HEADER_FOOTER_SIZE || other.StorageSize() < other.byteLength) {
    throw Exception(L"[QuorvantaMessage]: Unable to copy a message without storage.", SensorError::UNKNOWN_ERROR);
  }
  // _Allocate sizes the storage and pointers; the memcpy then overwrites the whole frame, size
  // field included, with the source's bytes.
  _Allocate(other.GetPayLoadSize());
  std::memcpy(data.data(), other.GetPData(), other.GetByteLength());
  _SetPointers();
  return *this;
}

QuorvantaMessage& QuorvantaMessage::operator=(QuorvantaMessage&& other) noexcept {
  if (this != &other) TakeOver(other);
  return *this;
}

// For an owned source, moving the vector keeps its buffer, so the copied pointers stay valid. The
// source is left empty with length 0, which copy assignment then refuses.
void QuorvantaMessage::TakeOver(QuorvantaMessage& other) noexcept {
  if (other.borrowed) {
    // The borrowed bytes go back to the ring when the parser's call returns, so a message
    // moved out of the call must own them. Running out of memory here ends the process.
    data.assign(other.pHeader, other.pHeader + other.byteLength);
    byteLength = other.byteLength;
    borrowed = false;
    _SetPointers();
  } else {
    data = std::move(other.data);
    byteLength = other.byteLength;
    pHeader = other.pHeader;
    pPayload = other.pPayload;
    pFooter = other.pFooter;
    borrowed = false;
  }
  other.data.clear();
  other.byteLength = 0;
  other.pHeader = other.pPayload = other.pFooter = nullptr;
  other.borrowed = false;
}

QuorvantaMessage::~QuorvantaMessage() = default;

uint8_t const* QuorvantaMessage::GetPData() const { return pHeader; }
uint8_t* QuorvantaMessage::GetPData() { return pHeader; }
size_t QuorvantaMessage::GetByteLength() const { return byteLength; }
uint32_t QuorvantaMessage::GetMessageID() const { return ReadU32(pHeader + MESSAGE_ID_OFFSET); }
uint8_t const* QuorvantaMessage::GetPHeader() const { return pHeader; }
uint8_t* QuorvantaMessage::GetPHeader() { return pHeader; }
uint8_t const* QuorvantaMessage::GetPPayLoad() const { return pPayload; }
uint8_t* QuorvantaMessage::GetPPayLoad() { return pPayload; }
// Derived from byteLength, not from the header field: a byteLength of 40 gives 8.
uint32_t QuorvantaMessage::GetPayLoadSize() const { return static_cast<uint32_t>(byteLength - TCP_HEADER_FOOTER_SIZE); }

// The header checksum sums bytes 0 to 21.
void QuorvantaMessage::UpdateChecksums() {
  // The footer checksum covers the header checksum, so it comes second.
  pHeader[HEADER_CHECKSUM_OFFSET] = Low8(ComputeCheckSum(pHeader, HEADER_CHECKSUM_OFFSET));
  *pFooter = Low8(ComputeCheckSum(pHeader, byteLength - FOOTER_SIZE));
}

// Changing any header field invalidates both checksums, so they are recomputed at once.
void QuorvantaMessage::SetID(uint32_t const& id) {
  WriteU32(pHeader + MESSAGE_ID_OFFSET, id);
  UpdateChecksums();
}

void QuorvantaMessage::SetCounter(uint32_t const& counter) {
  WriteU32(pHeader + COUNTER_OFFSET, counter);
  UpdateChecksums();
}

// Rewrites all framing from byteLength, so the frame passes IsValid whatever these bytes held;
// pFooter + 1 skips the footer checksum byte to reach the end sequence.
void QuorvantaMessage::ForceValidity() {
  std::copy(START_SEQUENCE.begin(), START_SEQUENCE.end(), pHeader);
  std::copy(END_SEQUENCE.begin(), END_SEQUENCE.end(), pFooter + 1);
  pHeader[FIXED_BYTE_1_OFFSET] = 1;
  pHeader[FIXED_BYTE_2_OFFSET] = 1;
  WriteU32(pHeader + PAYLOAD_SIZE_OFFSET, GetPayLoadSize());
  UpdateChecksums();
}

// Works only within the storage already there and never reallocates: with 100 bytes of storage, n
// may be at most 68.
void QuorvantaMessage::SetPayLoadSize(size_t const& n) {
  size_t const storage = StorageSize();
  if (storage < TCP_HEADER_FOOTER_SIZE || n > storage - TCP_HEADER_FOOTER_SIZE) {
    throw Exception(
        L"[QuorvantaMessage]: Unable to set the provided payload size. Size is larger than current message.",
        SensorError::UNKNOWN_ERROR);
  }
  _Own();
  byteLength = TCP_HEADER_FOOTER_SIZE + n;
  _SetPointers();
  ForceValidity();
}

// Grows through _Allocate only when the storage is too small; otherwise only byteLength shrinks
// and the vector keeps its size.
void QuorvantaMessage::Resize(size_t const& size, bool isPayloadSize) {
  size_t const payload = PayloadLength(size, isPayloadSize);
  size_t const target = TCP_HEADER_FOOTER_SIZE + payload;
  _Own();
  if (target > data.size()) {
    _Allocate(payload);
  } else {
    byteLength = target;
    _SetPointers();
  }
}

// The header's payloadSize is ignored: ForceValidity writes n there and rebuilds both checksums.
void QuorvantaMessage::SetMessage(Header const& header, uint8_t const* payload, size_t const& n) {
  _Allocate(n);
  // memmove: the payload may be this message's own.
  std::memmove(pHeader, &header, HEADER_SIZE);
  if (n > 0) std::memmove(pPayload, payload, n);
  ForceValidity();
}

// Copies the frame as given, with no frame test and no checksum update; only a length under 32 or
// over the u32 limit is refused.
void QuorvantaMessage::SetMessage(uint8_t const* bytes, size_t const& length) {
  _Allocate(PayloadLength(length, false));
  std::memmove(pHeader, bytes, length);
}

// Zeroes the whole storage, including bytes past byteLength, but keeps the length.
void QuorvantaMessage::Clear() { std::fill(pHeader, pHeader + StorageSize(), uint8_t{0}); }

// Only the first byteLength bytes count; spare storage is ignored.
bool QuorvantaMessage::operator==(QuorvantaMessage const& other) const {
  return byteLength == other.byteLength && std::equal(pHeader, pHeader + byteLength, other.pHeader);
}

// Reads the payload length from the header field and checks it against the storage before the end
// sequence is read at offset 24 + payload.
bool QuorvantaMessage::IsValid() const {
  size_t const storage = StorageSize();
  // The storage must reach the header checksum byte at offset 22 before any header byte is read.
  if (storage <= HEADER_CHECKSUM_OFFSET) return false;
  uint8_t const* bytes = pHeader;
  if (!std::equal(START_SEQUENCE.begin(), START_SEQUENCE.end(), bytes)) return false;
  if (bytes[HEADER_CHECKSUM_OFFSET] != Low8(ComputeCheckSum(bytes, HEADER_CHECKSUM_OFFSET))) return false;
  if (bytes[FIXED_BYTE_2_OFFSET] != 1 || bytes[FIXED_BYTE_1_OFFSET] != 1) return false;
  size_t const payload = ReadU32(bytes + PAYLOAD_SIZE_OFFSET);
  if (payload + TCP_HEADER_FOOTER_SIZE > storage) return false;
  if (!std::equal(END_SEQUENCE.begin(), END_SEQUENCE.end(), bytes + payload + HEADER_SIZE + 1)) return false;
  return *pFooter == Low8(ComputeCheckSum(bytes, payload + HEADER_SIZE));
}

void QuorvantaMessage::DumpBinary(std::wstring const& path) const {
  std::ofstream file(pelno::utilities::ConvertWideToOrdinary(path, {}, {}),
                     std::ios::out | std::ios::binary | std::ios::trunc);
  // A file that cannot be opened is skipped without an error.
  if (!file) return;
  file.write(reinterpret_cast<char const*>(GetPData()), static_cast<std::streamsize>(GetByteLength()));
}

// Callers keep only the low byte. With SSE2, 32 bytes are summed per round and the scalar loop
// takes the rest: for a length of 70, two rounds cover 64 bytes and the loop covers 6.
uint32_t QuorvantaMessage::ComputeCheckSum(uint8_t const* bytes, size_t const& length) {
  // Summed in 64 bits: the low 32 bits are the wrapping 32-bit sum.
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Every frame is summed twice on the receive thread. psadbw against zero adds
  // eight bytes into a 64-bit lane in one step, about three times faster than
  // the widening adds the compiler makes of the plain loop.
  __m128i const zero = _mm_setzero_si128();
  __m128i lanes0 = zero;
  __m128i lanes1 = zero;
  for (; i + 32 <= length; i += 32) {
    __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + i));
    __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + i + 16));
    lanes0 = _mm_add_epi64(lanes0, _mm_sad_epu8(a, zero));
    lanes1 = _mm_add_epi64(lanes1, _mm_sad_epu8(b, zero));
  }
  uint64_t partial[2];
  // Each lane holds a 64-bit sum in each half, so adding the two halves gives the whole total.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(partial), _mm_add_epi64(lanes0, lanes1));
  sum = partial[0] + partial[1];
#endif
  for (; i < length; ++i) sum += bytes[i];
  return static_cast<uint32_t>(sum);
}

bool QuorvantaMessage::CheckStartSequence(uint8_t const* bytes, size_t const& length) {
  return length >= START_SEQUENCE.size() && std::equal(START_SEQUENCE.begin(), START_SEQUENCE.end(), bytes);
}

// Tests the last 8 bytes of the given range.
bool QuorvantaMessage::CheckEndSequence(uint8_t const* bytes, size_t const& length) {
  return length >= END_SEQUENCE.size() &&
         std::equal(END_SEQUENCE.begin(), END_SEQUENCE.end(), bytes + length - END_SEQUENCE.size());
}

bool QuorvantaMessage::CheckHeader(uint8_t const* bytes, size_t const& length) {
  return length >= HEADER_SIZE && CheckStartSequence(bytes, length) &&
         bytes[HEADER_CHECKSUM_OFFSET] == Low8(ComputeCheckSum(bytes, HEADER_CHECKSUM_OFFSET));
}

bool QuorvantaMessage::CheckFooter(uint8_t const* bytes, size_t const& length) {
  // The footer checksum byte sits 9 bytes before the end and covers every byte before it.
  return length >= FOOTER_SIZE && CheckEndSequence(bytes, length) &&
         bytes[length - FOOTER_SIZE] == Low8(ComputeCheckSum(bytes, length - FOOTER_SIZE));
}

bool QuorvantaMessage::ReadHeader(Header& header, uint8_t const* bytes, size_t const& length) {
  bool const valid = CheckHeader(bytes, length);
  // On failure the header is left untouched, so a default-built Header keeps payloadSize 0.
  if (valid) std::memcpy(&header, bytes, HEADER_SIZE);
  return valid;
}

size_t QuorvantaMessage::GetMessageSize(Header const& header) {
  // A payloadSize of 8 gives a frame of 40 bytes.
  return TCP_HEADER_FOOTER_SIZE + static_cast<size_t>(header.payloadSize);
}

void QuorvantaMessage::_Allocate(size_t const& payloadLength) {
  _Own();
  // PayloadLength refuses a payload above the u32 limit before it is added to 32.
  size_t const length = TCP_HEADER_FOOTER_SIZE + PayloadLength(payloadLength, true);
  // Grown before byteLength changes, so a failed allocation leaves the message as it was.
  if (data.size() < length) {
    PELNO_LOG_AT_LINE(pelno::sdk::Severity::DEBUG,
                      L"Resizing the QuorvantaMessage to " + std::to_wstring(length) + L" bytes.", 195);
    data.resize(length);
  }
  byteLength = length;
  _SetPointers();
  WriteU32(pHeader + PAYLOAD_SIZE_OFFSET, static_cast<uint32_t>(payloadLength));
}

// Grows the storage to byteLength if needed, then points into it, since resize may have moved the
// buffer; byteLength must be at least 9 for pFooter to lie inside the frame.
void QuorvantaMessage::_SetPointers() {
  _Own();
  if (data.size() < byteLength) {
    PELNO_LOG_AT_LINE(pelno::sdk::Severity::DEBUG,
                      L"Resizing the QuorvantaMessage to " + std::to_wstring(byteLength) + L" bytes.", 219);
    data.resize(byteLength);
  }
  pHeader = data.data();
  pPayload = pHeader + HEADER_SIZE;
  pFooter = pHeader + byteLength - FOOTER_SIZE;
}

// A borrowed frame has exactly its own length and no spare storage.
size_t QuorvantaMessage::StorageSize() const { return borrowed ? byteLength : data.size(); }

void QuorvantaMessage::_Own() {
  if (!borrowed) return;
  // Copies exactly byteLength bytes, so any later growth reallocates.
  data.assign(pHeader, pHeader + byteLength);
  borrowed = false;
  pHeader = data.data();
  pPayload = pHeader + HEADER_SIZE;
  pFooter = pHeader + byteLength - FOOTER_SIZE;
}

}  // namespace pelno::communication
