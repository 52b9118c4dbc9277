#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "support/pointCloudStream.h"

namespace pelno::test {

// A scriptable stand-in for the lidar sensor: a TCP server on 127.0.0.1 with an
// io thread of its own (joined by the destructor). It serves one client at a
// time; a new connection (a reconnect) replaces the previous one.
//
// What it receives is cut into frames by a decoder of its own (independent of
// the SDK's parser) and recorded; garbage between frames is skipped. For each
// frame the responder registered for its message ID, if any, returns the frames
// to send back. Everything is sent in call order on the current connection.
//
// A point-cloud stream (StartStreaming) writes scan lines between the other
// sends, whole frames at a time.
//
// Thread safety: every method may be called from any thread. Responders run on
// the io thread; there they may send and control the link (Send*, Close,
// Reset, Stall, Resume act at once) but must not wait (WaitFor*, WaitUntilSent).
class FakeSensor {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Frame {
    uint32_t counter = 0;
    uint32_t id = 0;
    Bytes payload;
    Bytes bytes;  // the whole frame as it came in
  };

  // Returns the frames (wire bytes, e.g. from BuildFrame in frameBuilder.h) to send back for a received frame.
  using Responder = std::function<std::vector<Bytes>(Frame const&)>;

  struct Options {
    uint16_t port = 0;  // 0: any free port, see Port()
    // Receive buffer of accepted connections in bytes; 0 keeps the system's. A
    // small one makes a stalled sensor block the client's writes quickly.
    int receiveBufferBytes = 0;
  };

  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

  FakeSensor();
  explicit FakeSensor(Options const& options);
  ~FakeSensor();
  FakeSensor(FakeSensor const&) = delete;
  FakeSensor& operator=(FakeSensor const&) = delete;

  uint16_t Port() const;

  // --- connections ---
  // Connections accepted since construction (reconnects included).
  size_t Connections() const;
  // Waits until `count` connections have been accepted in all.
  bool WaitForConnections(size_t count = 1, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
  // Waits until the client has closed or reset the current connection.
  bool WaitForClientClose(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // --- what arrived ---
  std::vector<Frame> Frames() const;
  size_t ReceivedByteCount() const;  // raw bytes on all connections
  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
  bool WaitForReceivedBytes(size_t count, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // --- scripting ---
  // Replaces the responder for one message ID; an empty function removes it.
  void SetResponder(uint32_t id, Responder responder);
  // Answers as a sensor would: start (0x4000) with Running (0x5001), stop
  // (0x4001) with Idle (0x5002), a status request (0x6000) with a status
  // response (0x7000: idle or running bit, the serial number big-endian, no
  // fault flags). Reboot and power off are recorded only.
  void AnswerLikeASensor(uint32_t serialNumber = 0x12345678);

  // --- point-cloud stream, on the current connection ---
  // Starts writing the lines of `stream` (data messages with the sensor's
  // running counter), replacing a stream in progress. The stream waits while no
  // client is connected and goes on with the next connection; lines being
  // written when a connection drops are lost. Throws std::invalid_argument for
  // settings that PointCloudStream::Check refuses.
  void StartStreaming(PointCloudStream const& stream);
  void StopStreaming();
  // Lines of the current stream written in full.
  size_t StreamedLines() const;
  bool WaitForStreamedLines(size_t count, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // --- sending, on the current connection ---
  // What is sent while no client is connected waits for the next connection;
  // a reconnect drops what was still queued for the previous one.
  void Send(Bytes bytes);
  // One frame whose counter is the sensor's own running counter.
  void SendFrame(uint32_t id, Bytes const& payload);
  // The bytes in consecutive writes of the given sizes (the rest in a last
  // one), each after `gap`; the gap gives the client a chance to read every
  // piece on its own, which TCP does not promise.
  void SendInPieces(Bytes const& bytes, std::vector<size_t> const& pieceSizes,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(20));
  // Waits until everything queued so far has been written.
  bool WaitUntilSent(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // --- link control; each returns once done on the io thread ---
  // Closes the current connection (FIN) after what is queued has been written.
  void Close();
  // Drops the current connection at once with a reset (SO_LINGER 0).
  void Reset();
  // Stops reading (after the read in progress) so the client's writes back up;
  // Resume reads again, with a larger receive buffer.
  void Stall();
  void Resume();

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::test
