#include "sensor/sensor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "communication/messages.h"
#include "communication/quorvantaMessage.h"
#include "pelno/sdk/utilities.h"
#include "sensor/messageHandlers/sensorStatusHandler.h"
#include "sensor/responseWaiter.h"
#include "utilities/deadline.h"
#include "utilities/logging.h"

namespace pelno::sdk {

ISensor::~ISensor() = default;

}  // namespace pelno::sdk

namespace pelno::sensor {

namespace msg = pelno::communication::messages;
using pelno::communication::IMessageDispatcher;
using pelno::communication::QuorvantaMessage;
using pelno::sdk::Exception;
using pelno::sdk::SensorError;
using pelno::sdk::SensorState;
using pelno::sdk::SerialNumber;

namespace {

Exception NoDispatcher() {
  return Exception("Cannot send message. No dispatcher connected.", SensorError::NO_DISPATCHER);
}

// Every command is one byte 0x00 behind its ID; the dispatcher stamps counter and checksums.
std::shared_ptr<QuorvantaMessage> MakeCommandFrame(uint32_t messageId) {
  auto frame = std::make_shared<QuorvantaMessage>(msg::COMMAND_PAYLOAD_SIZE, true);
  frame->GetPPayLoad()[0] = msg::COMMAND_PAYLOAD_BYTE;
  frame->SetID(messageId);
  return frame;
}

// What one state-change command expects and what it says when it does not get it.
struct StateChange {
  SensorState from;
  msg::SensorStatusCommand command;
  SensorState to;
  SensorError code;
  char const* wrongState;
  char const* failed;
};

StateChange const START_CHANGE{SensorState::Idle,
                               msg::START,
                               SensorState::Running,
                               SensorError::UNABLE_TO_START,
                               "Cannot start sensor. Sensor is not in the correct state.",
                               "Sensor failed to start. The new reported state is not running. Error unknown"};

StateChange const STOP_CHANGE{SensorState::Running,
                              msg::STOP,
                              SensorState::Idle,
                              SensorError::UNABLE_TO_STOP,
                              "Cannot stop sensor. Sensor is not in the correct state.",
                              "Sensor failed to stop. The new reported state is not idle. Error unknown"};

}  // namespace

class Sensor::Impl {
 public:
  explicit Impl(std::shared_ptr<IMessageDispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}

  void ChangeState(StateChange const& change, unsigned long const& timeoutMs);
  SensorState SendStateChangeCommandAsync(StateChange const& change, unsigned long const& timeoutMs);
  void SendCommandAsync(unsigned int messageId);
  std::vector<SensorError> InterpretSensorStatusMessage(std::vector<uint8_t> const& payload);
  void StopWaiting();
  // The link the command went out on was lost: no answer can come any more.
  void FailWaiting(Exception const& failure);

  // Guards serialNumber, statePromise and waitingForStateChange, and every store
  // to state. The receive thread stores a reported state and fulfils the promise
  // (when it finds the flag set, clearing it in the same step) under one hold of
  // the lock, and a command checks the state and registers under one hold: so a
  // command registered once a state was visible is answered only by a later
  // message, and the promise is satisfied at most once and never replaced while
  // being set. Never held during a callback or a log line.
  mutable std::mutex mutex;
  SerialNumber serialNumber;
  std::shared_ptr<IMessageDispatcher> dispatcher;
  std::atomic<SensorState> state{SensorState::Idle};
  std::promise<SensorState> statePromise;
  bool waitingForStateChange = false;
  std::shared_ptr<HandlerList> handlerList;
  std::function<void(Exception const&)> errorCallback;
  std::shared_ptr<pelno::sdk::ICamera> camera;
};

void Sensor::Impl::ChangeState(StateChange const& change, unsigned long const& timeoutMs) {
  if (SendStateChangeCommandAsync(change, timeoutMs) != change.to) throw Exception(change.failed, change.code);
}

SensorState Sensor::Impl::SendStateChangeCommandAsync(StateChange const& change, unsigned long const& timeoutMs) {
  // A frame of its own: the previous command's frame may still wait in the send queue.
  auto const frame = MakeCommandFrame(change.command);
  std::future<SensorState> answer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state.load() != change.from) throw Exception(change.wrongState, change.code);
    if (!dispatcher) throw NoDispatcher();
    statePromise = std::promise<SensorState>();
    waitingForStateChange = true;
    answer = statePromise.get_future();
  }
  IMessageDispatcher::LinkWatch linkWatch;
  try {
    linkWatch = dispatcher->SendWatchingLink(frame, [this](Exception const& failure) { FailWaiting(failure); });
  } catch (...) {
    StopWaiting();
    throw;
  }
  answer.wait_until(pelno::utilities::DeadlineAfter(timeoutMs));
  // Once the flag is down nothing can set the promise any more, so an answer that
  // came in right at the deadline is still taken.
  StopWaiting();
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw Exception("The command timed out. Did not receive response.", SensorError::COMMAND_TIMED_OUT);
  }
  return answer.get();
}

void Sensor::Impl::StopWaiting() {
  std::lock_guard<std::mutex> lock(mutex);
  waitingForStateChange = false;
}

void Sensor::Impl::FailWaiting(Exception const& failure) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!waitingForStateChange) return;
  waitingForStateChange = false;
  statePromise.set_exception(std::make_exception_ptr(failure));
}

void Sensor::Impl::SendCommandAsync(unsigned int messageId) {
  if (!dispatcher) throw NoDispatcher();
  // Nothing to wait for, but a link known to be lost refuses the command at once.
  dispatcher->SendWatchingLink(MakeCommandFrame(messageId), nullptr);
}

std::vector<SensorError> Sensor::Impl::InterpretSensorStatusMessage(std::vector<uint8_t> const& payload) {
  if (payload.size() < msg::STATUS_RESPONSE_MIN_SIZE) {
    throw Exception(
        "Payload size of sensor status response does not match expectations. Possibly there is a version mismatch.",
        SensorError::PAYLOAD_INCORRECT);
  }
  SerialNumber const received(payload.data() + msg::STATUS_SERIAL_OFFSET);
  uint8_t const flags = payload[msg::STATUS_FLAGS_OFFSET];
  uint8_t const faults = payload[msg::STATUS_FAULTS_OFFSET];
  bool const error = (flags & msg::STATUS_FLAGS_ERROR_MASK) != 0 || (faults & msg::STATUS_FAULTS_ERROR_MASK) != 0;
  bool learned = false;
  wchar_t const* moved = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (serialNumber.GetUID() == 0) {
      serialNumber = received;
      learned = true;
    } else if (received.GetRawValue() != serialNumber.GetRawValue()) {
      throw Exception("Serial number in response does not match expected serial number. Ignoring response",
                      SensorError::PAYLOAD_INCORRECT);
    }
    // Each branch is tried with its whole condition; one whose state test fails hands on to the next.
    SensorState const current = state.load();
    if (error && current != SensorState::Error) {
      state.store(SensorState::Error);
      moved = L"ERROR";
    } else if ((flags & msg::STATUS_FLAG_RUNNING) != 0 && current != SensorState::Running) {
      state.store(SensorState::Running);
      moved = L"RUNNING";
    } else if ((flags & msg::STATUS_FLAG_IDLE) != 0 && current != SensorState::Idle) {
      state.store(SensorState::Idle);
      moved = L"IDLE";
    }
  }
  if (learned) PELNO_LOG(pelno::sdk::INFO, L"Serial number received: " + received.ToWString());
  if (moved) PELNO_LOG(pelno::sdk::INFO, std::wstring(L"Sensor moved to new state: ") + moved);

  static constexpr struct {
    size_t offset;
    uint8_t bit;
    SensorError code;
  } REPORTED[] = {
      {msg::STATUS_FLAGS_OFFSET, msg::STATUS_FLAG_ERROR_4, SensorError::STATUS_ERROR_FLAG_0},
      {msg::STATUS_FLAGS_OFFSET, msg::STATUS_FLAG_ERROR_6, SensorError::STATUS_ERROR_FLAG_1},
      {msg::STATUS_FLAGS_OFFSET, msg::STATUS_FLAG_ERROR_7, SensorError::STATUS_ERROR_FLAG_2},
      {msg::STATUS_FAULTS_OFFSET, 0x01, SensorError::STATUS_ERROR_FLAG_3},
      {msg::STATUS_FAULTS_OFFSET, 0x02, SensorError::STATUS_ERROR_FLAG_4},
      {msg::STATUS_FAULTS_OFFSET, 0x04, SensorError::STATUS_ERROR_FLAG_5},
      {msg::STATUS_FAULTS_OFFSET, 0x08, SensorError::STATUS_ERROR_FLAG_6},
      {msg::STATUS_FAULTS_OFFSET, msg::STATUS_FAULT_REPORT_ONLY, SensorError::STATUS_ERROR_FLAG_7},
  };
  std::vector<SensorError> errors;
  for (auto const& entry : REPORTED) {
    if ((payload[entry.offset] & entry.bit) != 0) errors.push_back(entry.code);
  }
  return errors;
}

Sensor::Sensor(std::shared_ptr<IMessageDispatcher> dispatcher)
    : impl(std::make_unique<Impl>(std::move(dispatcher))),
      events(std::make_shared<pelno::utilities::GuardedSlot<Sensor>>()) {
  // Aliasing an empty owner: the slot reaches this object without keeping it alive.
  events->Replace(std::shared_ptr<Sensor>(std::shared_ptr<void>(), this));
}

Sensor::~Sensor() {
  PELNO_LOG(pelno::sdk::DEBUG, L"Destructing Sensor");
  events->Replace(nullptr);
  // The link goes before the handlers. Released inside the point-cloud callback,
  // this ends the receive thread while the handler list still holds the data
  // handler, so the receive thread never drops the last reference to it and
  // waits for the delivery thread that is waiting for it.
  impl->dispatcher.reset();
}

void Sensor::Start(unsigned long const& timeoutMs) { impl->ChangeState(START_CHANGE, timeoutMs); }

void Sensor::Stop(unsigned long const& timeoutMs) { impl->ChangeState(STOP_CHANGE, timeoutMs); }

SerialNumber Sensor::GetSerialNumber() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->serialNumber;
}

SensorState Sensor::GetCurrentState() const { return impl->state.load(); }

std::vector<SensorError> Sensor::GetErrors(unsigned long const& timeoutMs) {
  // Copies, so that a setter on another thread cannot pull them away mid-exchange.
  std::shared_ptr<IMessageDispatcher> const dispatcher = impl->dispatcher;
  std::shared_ptr<HandlerList> const list = impl->handlerList;
  if (!dispatcher) throw NoDispatcher();
  if (!list) {
    throw Exception("Cannot wait for a response. No handler list connected.", SensorError::NO_DISPATCHER);
  }
  pelno::utilities::ResponseWaiter waiter(*dispatcher, MakeCommandFrame(msg::STATUS_REQUEST), *list);
  return impl->InterpretSensorStatusMessage(waiter.SendAndWait(static_cast<int>(msg::STATUS_RESPONSE), timeoutMs));
}

void Sensor::Reboot() { impl->SendCommandAsync(msg::REBOOT); }

void Sensor::Poweroff() { impl->SendCommandAsync(msg::POWER_OFF); }

std::shared_ptr<pelno::sdk::ICamera> Sensor::GetCamera() const { return impl->camera; }

void Sensor::SetErrorCallback(std::function<void(Exception const&)> callback) {
  impl->errorCallback = std::move(callback);
}

void Sensor::SetHandlerList(std::shared_ptr<HandlerList> list) { impl->handlerList = std::move(list); }

void Sensor::SynchronizeWithHardware(unsigned long const& timeoutMs) { GetErrors(timeoutMs); }

void Sensor::SetCamera(std::shared_ptr<pelno::sdk::ICamera> camera) { impl->camera = std::move(camera); }

void Sensor::OnSensorStateChanged(SensorState const& newState) {
  {
    // Stored and handed over in one step: a command registered after the new
    // state became visible waits for a later message.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.store(newState);
    if (impl->waitingForStateChange) {
      impl->waitingForStateChange = false;
      impl->statePromise.set_value(newState);
    }
  }
  PELNO_LOG(pelno::sdk::INFO, L"Sensor moved to new state: " + pelno::utilities::ToString(newState));
}

void Sensor::OnSensorStateChangeError(SensorError const& error) {
  Exception const failure("Unable to perform state change action.", error);
  {
    // As for a state: the error reaches the log and the callback only once it
    // has been handed over or found nobody waiting.
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->waitingForStateChange) {
      impl->waitingForStateChange = false;
      impl->statePromise.set_exception(std::make_exception_ptr(failure));
      return;
    }
  }
  PELNO_LOG(pelno::sdk::ERROR, L"Received state change error: " + pelno::utilities::ToString(error));
  // A copy: the callback may release the last reference to this object.
  auto const callback = impl->errorCallback;
  if (callback) callback(failure);
}

void ForwardStateEvents(SensorStatusHandler& handler, Sensor& sensor) {
  auto const events = sensor.events;
  handler.SetSensorStateChangeCallback([events](SensorState const& newState) {
    events->Use([&](Sensor& alive) { alive.OnSensorStateChanged(newState); });
  });
  handler.SetSensorStateChangeErrorCallback([events](SensorError const& error) {
    events->Use([&](Sensor& alive) { alive.OnSensorStateChangeError(error); });
  });
}

}  // namespace pelno::sensor
