// The camera driver against aravis's GigE Vision camera emulator, beside aravis's
// own test tool on the same emulator in the same run. The emulator runs as its own
// process (arv-fake-gv-camera-0.8) on 127.0.0.1; each run measures first
// arv-camera-test-0.8, then the driver (acquisition thread, processing thread, the
// image callback) with each output format asked for, over the same window, with
// the same frame size, rate and packet size negotiation.
//
//   pelno_camera_bench [--runs N] [--seconds S] [--width W] [--height H] [--rate FPS]
//                      [--buffered N] [--outputs BayerRG8,RGB8]
//
// Runs go round all cases in turn, so that a change of the machine's load falls on
// every case alike; the medians close the output as a Markdown table. Must run in
// a network namespace of its own (scripts/run-camera-bench.sh starts it in one):
// GigE Vision discovery broadcasts on every interface.
#include <arv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "camera/camera.h"
#include "node/childProcess.h"
#include "pelno/sdk/logging.h"
#include "support/aravis/gigeEmulator.h"

namespace {

using pelno::bench::ChildProcess;
using pelno::bench::SampleProcess;
using Clock = std::chrono::steady_clock;

constexpr char const* ADDRESS = "127.0.0.1";
// GVSP block ids run from 1 to 65535 and wrap.
constexpr uint32_t FRAME_IDS = 65535;

struct Options {
  int runs = 3;
  double seconds = 5.0;
  uint32_t width = 1920;
  uint32_t height = 1080;
  // Asked of the emulator, its fastest: it sleeps to the next multiple of the frame
  // period after each frame, so a longer period would round its pace down.
  double rate = 1000.0;
  unsigned long buffered = 5;  // the camera node's default
  std::vector<std::string> outputs{"BayerRG8", "RGB8"};
};

struct Figures {
  double framesPerSecond = 0;
  double megabytesPerSecond = 0;
  uint64_t lost = 0;
  uint64_t frames = 0;
  double cpu = 0;          // share of one core, this process (driver) or the emulator
  double emulatorCpu = 0;  // share of one core
};

[[noreturn]] void Usage(char const* problem) {
  std::cerr << "pelno_camera_bench: " << problem
            << "\nusage: pelno_camera_bench [--runs N] [--seconds S] [--width W] [--height H] [--rate FPS]"
               " [--buffered N] [--outputs BayerRG8,RGB8]\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string const option = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + option).c_str());
    std::string const value = argv[++i];
    if (option == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (option == "--seconds") {
      options.seconds = std::stod(value);
    } else if (option == "--width") {
      options.width = static_cast<uint32_t>(std::stoul(value));
    } else if (option == "--height") {
      options.height = static_cast<uint32_t>(std::stoul(value));
    } else if (option == "--rate") {
      options.rate = std::stod(value);
    } else if (option == "--buffered") {
      options.buffered = std::stoul(value);
    } else if (option == "--outputs") {
      options.outputs.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) options.outputs.push_back(item);
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  return options;
}

pelno::sdk::PixelFormat OutputFormat(std::string const& name) {
  if (name == "BayerRG8") return pelno::sdk::BayerRG8;
  if (name == "RGB8") return pelno::sdk::RGB8;
  Usage(("the emulator streams 8-bit mosaics only; no output " + name).c_str());
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t const n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The emulator's frame as both sides get it; aravis releases the camera again at once.
void SetUpEmulator(Options const& options) {
  GError* error = nullptr;
  ArvCamera* camera = arv_camera_new(ADDRESS, &error);
  if (camera == nullptr) throw std::runtime_error(std::string("cannot open the emulator: ") + error->message);
  arv_camera_set_string(camera, "PixelFormat", "BayerRG8", &error);
  if (error == nullptr) arv_camera_set_integer(camera, "Width", options.width, &error);
  if (error == nullptr) arv_camera_set_integer(camera, "Height", options.height, &error);
  if (error == nullptr) arv_camera_set_float(camera, "AcquisitionFrameRate", options.rate, &error);
  g_object_unref(camera);
  if (error != nullptr) throw std::runtime_error(std::string("cannot set the emulator up: ") + error->message);
}

double CpuShare(double cpuSeconds, double wallSeconds) { return wallSeconds > 0 ? cpuSeconds / wallSeconds : 0; }

// arv-camera-test-0.8 for the window plus a second of start: its per-second lines
// after the first, and the frames its statistics count as missing or failed.
Figures AravisAlone(Options const& options, pid_t emulator) {
  std::ostringstream rate;
  rate << options.rate;
  int const duration = static_cast<int>(options.seconds + 1.5);
  // Line-buffered, so that each second's line comes as it is written.
  ChildProcess tool({PELNO_STDBUF_PROGRAM, "--output=L", PELNO_ARAVIS_CAMERA_TEST_PROGRAM, "--name", ADDRESS, "--width", std::to_string(options.width),
                     "--height", std::to_string(options.height), "--frequency", rate.str(), "--auto",
                     "--packet-size-adjustment", "always", "--features", "PixelFormat=BayerRG8", "--duration",
                     std::to_string(duration)});
  std::regex const perSecond(R"(^\s*(\d+) frames/s)");
  std::regex const counter(R"(^(n_missing_frames|n_failures|n_underruns|n_timeouts|n_aborted)\s*=\s*(\d+))");
  std::vector<double> seconds;
  Figures figures;
  // The emulator's CPU time from the end of the first second to the last.
  double emulatorFirst = 0;
  double emulatorLast = 0;
  auto first = Clock::now();
  auto last = first;
  bool started = false;
  while (auto line = tool.ReadLine(std::chrono::seconds(duration + 30))) {
    std::smatch match;
    if (std::regex_search(*line, match, perSecond)) {
      last = Clock::now();
      emulatorLast = SampleProcess(emulator).cpuSeconds;
      // The first second holds the start.
      if (!started) {
        started = true;
        first = last;
        emulatorFirst = emulatorLast;
      } else {
        seconds.push_back(std::stod(match[1]));
      }
    } else if (std::regex_search(*line, match, counter)) {
      figures.lost += std::stoull(match[2]);
    }
  }
  figures.emulatorCpu = CpuShare(emulatorLast - emulatorFirst, std::chrono::duration<double>(last - first).count());
  int const status = tool.Stop();
  if (seconds.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("arv-camera-test-0.8 measured nothing (status " + std::to_string(status) + ")");
  }
  double sum = 0;
  for (double s : seconds) sum += s;
  figures.framesPerSecond = sum / static_cast<double>(seconds.size());
  figures.megabytesPerSecond = figures.framesPerSecond * options.width * options.height / 1e6;
  return figures;
}

// The driver as the camera node drives it, counting what reaches the image callback.
Figures Driver(Options const& options, std::string const& output, pid_t emulator) {
  std::mutex mutex;
  uint64_t images = 0;
  uint64_t bytes = 0;
  uint64_t lost = 0;
  uint32_t lastId = 0;
  pelno::camera::Camera camera(ADDRESS, options.buffered);
  camera.SetImageOutputFormat(OutputFormat(output));
  camera.SetImageCallback([&](std::unique_ptr<pelno::sdk::IImage> image) {
    auto const metaData = image->GetMetaData();
    std::lock_guard<std::mutex> lock(mutex);
    ++images;
    bytes += image->GetPixelData().size();
    if (lastId != 0) lost += (metaData.frameId + FRAME_IDS - lastId) % FRAME_IDS - 1;
    lastId = metaData.frameId;
  });
  camera.Initialize();
  camera.Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  auto const snapshot = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::make_tuple(images, bytes, lost);
  };
  // A second of warm-up: the first frames, the buffers' first use.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto const [images0, bytes0, lost0] = snapshot();
  double const cpu0 = SampleProcess(getpid()).cpuSeconds;
  double const emulator0 = SampleProcess(emulator).cpuSeconds;
  auto const start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  auto const [images1, bytes1, lost1] = snapshot();
  double const wall = std::chrono::duration<double>(Clock::now() - start).count();
  Figures figures;
  figures.cpu = CpuShare(SampleProcess(getpid()).cpuSeconds - cpu0, wall);
  figures.emulatorCpu = CpuShare(SampleProcess(emulator).cpuSeconds - emulator0, wall);
  camera.Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  figures.frames = images1 - images0;
  figures.framesPerSecond = static_cast<double>(images1 - images0) / wall;
  figures.megabytesPerSecond = static_cast<double>(bytes1 - bytes0) / wall / 1e6;
  figures.lost = lost1 - lost0;
  if (images1 == 0) throw std::runtime_error("the driver delivered no image with output " + output);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options const options = Parse(argc, argv);
  try {
    pelno::test::RequireLoopbackOnly();
    // SDK log lines go to a file: the console is the figures'.
    auto const folder = std::filesystem::temp_directory_path() / ("pelno-camera-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    pelno::sdk::SetLogOutputFolder((folder / "sdk").wstring());
    auto const genicam = pelno::test::WriteEmulatorGenicam(folder);
    ChildProcess emulator({PELNO_CAMERA_EMULATOR_PROGRAM, "-i", ADDRESS, "-s", "PELNO-BENCH", "-g", genicam.string()},
                          ChildProcess::Output::Log, (folder / "emulator.log").string());
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    while (!pelno::test::CameraAnswersAt(ADDRESS)) {
      if (Clock::now() > deadline) throw std::runtime_error("the emulator does not answer");
    }
    std::cout << "load before: " << pelno::bench::LoadAverage() << "\nlogs: " << folder.string() << "\n";

    std::vector<std::string> cases{"aravis alone (arv-camera-test-0.8)"};
    for (auto const& output : options.outputs) cases.push_back("driver, output " + output);
    std::vector<std::vector<Figures>> results(cases.size());
    for (int run = 0; run < options.runs; ++run) {
      SetUpEmulator(options);
      results[0].push_back(AravisAlone(options, emulator.Pid()));
      for (std::size_t c = 0; c < options.outputs.size(); ++c) {
        SetUpEmulator(options);
        results[c + 1].push_back(Driver(options, options.outputs[c], emulator.Pid()));
      }
      for (std::size_t c = 0; c < cases.size(); ++c) {
        Figures const& f = results[c].back();
        std::printf("run %d, %s: %.1f frames/s, %.1f MB/s, %llu lost, process CPU %.0f %%, emulator CPU %.0f %%\n",
                    run + 1, cases[c].c_str(), f.framesPerSecond, f.megabytesPerSecond,
                    static_cast<unsigned long long>(f.lost), f.cpu * 100, f.emulatorCpu * 100);
      }
    }
    std::cout << "load after: " << pelno::bench::LoadAverage() << "\n\n";
    std::printf("%ux%u, medians of %d runs of %.0f s\n\n", options.width, options.height, options.runs,
                options.seconds);
    std::printf("| case | frames/s | MB/s | of aravis alone | frames lost (all runs) | driver CPU | emulator CPU |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    double const reference =
        Median([&] {
          std::vector<double> v;
          for (auto const& f : results[0]) v.push_back(f.framesPerSecond);
          return v;
        }());
    for (std::size_t c = 0; c < cases.size(); ++c) {
      std::vector<double> fps, mbps, cpu, emulatorCpu;
      uint64_t lost = 0;
      for (auto const& f : results[c]) {
        fps.push_back(f.framesPerSecond);
        mbps.push_back(f.megabytesPerSecond);
        cpu.push_back(f.cpu);
        emulatorCpu.push_back(f.emulatorCpu);
        lost += f.lost;
      }
      std::string const driverCpu = c == 0 ? "" : std::to_string(static_cast<int>(Median(cpu) * 100 + 0.5)) + " %";
      std::printf("| %s | %.1f | %.1f | %.0f %% | %llu | %s | %.0f %% |\n", cases[c].c_str(), Median(fps), Median(mbps),
                  reference > 0 ? Median(fps) / reference * 100 : 0.0, static_cast<unsigned long long>(lost),
                  driverCpu.c_str(), Median(emulatorCpu) * 100);
    }
    emulator.Stop();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "pelno_camera_bench: " << e.what() << "\n";
    return 1;
  }
}
