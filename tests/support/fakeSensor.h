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
// io thread of its own (joined by the destructor). Like the device it serves one
// client at a time: a client that connects while another is connected is turned
// away at once (accepted and closed), and the first one stays served. The end of
// a client's link (read in order with new connections) frees its place, so a
// reconnect is served. Options::maxClients admits more for tests that need it; the newest of them is
// the current connection.
//
// What it receives is cut into frames by a decoder of its own (independent of
// the SDK's parser) and recorded; garbage between frames is skipped. For each
// frame the responder registered for its message ID, if any, returns the frames
// to send back on the connection the frame came on. Everything else is sent in
// call order on the current connection.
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
    // Clients served at once; one more is turned away.
    size_t maxClients = 1;
    // How long a reboot (see AnswerLikeASensor) refuses connections.
    std::chrono::milliseconds rebootTime{3000};
    // Called on the io thread when a reboot begins (false) and when the sensor
    // listens again after it (true); it must not wait.
    std::function<void(bool listening)> onListeningChanged;
  };

  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

  FakeSensor();
  explicit FakeSensor(Options const& options);
  ~FakeSensor();
  FakeSensor(FakeSensor const&) = delete;
  FakeSensor& operator=(FakeSensor const&) = delete;

  uint16_t Port() const;

  // --- connections ---
  // Connections served since construction (reconnects included, clients turned away not).
  size_t Connections() const;
  // Clients turned away since construction because maxClients were connected.
  size_t TurnedAway() const;
  // Waits until `count` connections have been accepted in all.
  bool WaitForConnections(size_t count = 1, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
  // Waits until the client has closed or reset the current connection (since the last one was served).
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
  // fault flags). A reboot (0x2009) drops every connection, refuses new ones
  // for Options::rebootTime and then listens again on the same port, idle as
  // at start: its running counter from 0, a stream that flows only while
  // running from its first line (waiting for a start), any other stream ended.
  // Power off is recorded only.
  void AnswerLikeASensor(uint32_t serialNumber = 0x12345678);

  // --- point-cloud stream, on the current connection ---
  // Starts writing the lines of `stream` (data messages with the sensor's
  // running counter), replacing a stream in progress. The stream waits while no
  // client is connected and goes on with the next connection; lines being
  // written when a connection drops are lost. Throws std::invalid_argument for
  // settings that PointCloudStream::Check refuses.
  void StartStreaming(PointCloudStream const& stream);
  void StopStreaming();
  // Lines of the current stream written in full (a reboot does not reset it).
  size_t StreamedLines() const;
  bool WaitForStreamedLines(size_t count, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // --- sending, on the current connection ---
  // What is sent while no client is connected waits for the next connection;
  // what was still queued for a connection that drops is dropped with it.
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
