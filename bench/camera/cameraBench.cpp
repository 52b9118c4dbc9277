// The camera driver, and pelno_camera_node over ROS 2, against aravis's GigE Vision
// camera emulator, beside aravis's own test tool on the same emulator in the same
// run. The emulator runs as its own process (arv-fake-gv-camera-0.8) on 127.0.0.1,
// its description extended with BayerRG12 and BayerRG12Packed; each run measures
// arv-camera-test-0.8 on every camera pixel format the cases use, then the driver
// (acquisition thread, processing thread, the image callback) with each output
// format asked for, then the node with each node output and reader placement, over
// the same window, with the same frame size, rate and packet size negotiation.
//
//   pelno_camera_bench [--runs N] [--seconds S] [--width W] [--height H] [--rate FPS]
//                      [--buffered N] [--outputs BayerRG8,RGB8] [--node-outputs BayerRG8,RGB8,RGB12]
//                      [--placements alone,dds,dds-tuned,composed] [--logs FOLDER]
//
// Node cases (built with ROS 2 only): pelno_camera_node as a program, driven to active
// by pelno_camera_bench_reader, which also reads its health once a second; placement
// "alone" subscribes to nothing else, "dds" counts the images in the reader's process,
// "dds-tuned" the same with Cyclone's socket receive buffer at 4 MB for both, and
// "composed" hosts the node in the reader's process with intra-process communication.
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "camera/camera.h"
#include "node/childProcess.h"
#include "pelno/sdk/logging.h"
#include "support/aravis/gigeEmulator.h"

#if defined(PELNO_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#if defined(PELNO_CAMERA_NODE_PROGRAM)
constexpr bool WITH_NODE = true;
#else
constexpr bool WITH_NODE = false;
#define PELNO_CAMERA_NODE_PROGRAM ""
#define PELNO_CAMERA_BENCH_READER_PROGRAM ""
#endif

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
  std::vector<std::string> nodeOutputs{"BayerRG8", "RGB8", "RGB12"};
  std::vector<std::string> placements{"alone", "dds", "composed"};
  std::string logs;
};

// One case of the node: its output format and where its reader is.
struct NodeCase {
  std::string output;
  std::string placement;
};

// What the node did over a window.
struct NodeFigures {
  double published = 0;  // frames/s, as its health says
  double received = 0;   // frames/s the SDK took in, as its health says
  double dropped = 0;    // frames/s, as its health says
  double read = 0;       // frames/s that reached the reader
  double cpu = 0;        // share of one core, the node's process
  double cpuPerFrameMs = 0;
  std::string threads;  // the busiest ones, share of one core each
  long rssStartKiB = 0;
  long rssEndKiB = 0;
  double faultsPerFrame = 0;  // minor page faults of the node's process a published frame
  double emulatorCpu = 0;
};

struct Figures {
  double framesPerSecond = 0;
  double megabytesPerSecond = 0;
  uint64_t lost = 0;
  uint64_t frames = 0;
  double cpu = 0;          // share of one core: this process (driver) or arv-camera-test-0.8
  double emulatorCpu = 0;  // share of one core
};

[[noreturn]] void Usage(char const* problem) {
  std::cerr << "pelno_camera_bench: " << problem
            << "\nusage: pelno_camera_bench [--runs N] [--seconds S] [--width W] [--height H] [--rate FPS]"
               " [--buffered N] [--outputs BayerRG8,RGB8] [--node-outputs BayerRG8,RGB8,RGB12]"
               " [--placements alone,dds,dds-tuned,composed] [--logs FOLDER]\n";
  std::exit(2);
}

std::vector<std::string> List(std::string const& value) {
  std::vector<std::string> items;
  std::istringstream list(value);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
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
      options.outputs = List(value);
    } else if (option == "--node-outputs") {
      options.nodeOutputs = List(value);
    } else if (option == "--placements") {
      options.placements = List(value);
      for (auto const& placement : options.placements) {
        if (placement != "alone" && placement != "dds" && placement != "dds-tuned" && placement != "composed") {
          Usage(("no placement " + placement).c_str());
        }
      }
    } else if (option == "--logs") {
      options.logs = value;
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  return options;
}

pelno::sdk::PixelFormat OutputFormat(std::string const& name) {
  if (name == "BayerRG8") return pelno::sdk::BayerRG8;
  if (name == "BayerRG12") return pelno::sdk::BayerRG12;
  if (name == "BayerRG12packed") return pelno::sdk::BayerRG12packed;
  if (name == "RGB8") return pelno::sdk::RGB8;
  if (name == "RGB12") return pelno::sdk::RGB12;
  Usage(("no output " + name).c_str());
}

// What the camera streams for an output, as the driver sets it up.
std::string CameraFormat(std::string const& output) {
  if (output == "BayerRG8" || output == "RGB8") return "BayerRG8";
  if (output == "BayerRG12packed") return "BayerRG12Packed";
  return "BayerRG12";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t const n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The emulator's frame as both sides get it; aravis releases the camera again at once.
void SetUpEmulator(Options const& options, std::string const& pixelFormat = "BayerRG8") {
  GError* error = nullptr;
  ArvCamera* camera = arv_camera_new(ADDRESS, &error);
  if (camera == nullptr) throw std::runtime_error(std::string("cannot open the emulator: ") + error->message);
  arv_camera_set_string(camera, "PixelFormat", pixelFormat.c_str(), &error);
  if (error == nullptr) arv_camera_set_integer(camera, "Width", options.width, &error);
  if (error == nullptr) arv_camera_set_integer(camera, "Height", options.height, &error);
  if (error == nullptr) arv_camera_set_float(camera, "AcquisitionFrameRate", options.rate, &error);
  g_object_unref(camera);
  if (error != nullptr) throw std::runtime_error(std::string("cannot set the emulator up: ") + error->message);
}

double CpuShare(double cpuSeconds, double wallSeconds) { return wallSeconds > 0 ? cpuSeconds / wallSeconds : 0; }

// arv-camera-test-0.8 for the window plus a second of start: its per-second lines
// after the first, and the frames its statistics count as missing or failed.
Figures AravisAlone(Options const& options, pid_t emulator, std::string const& pixelFormat) {
  std::ostringstream rate;
  rate << options.rate;
  int const duration = static_cast<int>(options.seconds + 1.5);
  // Line-buffered, so that each second's line comes as it is written.
  ChildProcess tool({PELNO_STDBUF_PROGRAM, "--output=L", PELNO_ARAVIS_CAMERA_TEST_PROGRAM, "--name", ADDRESS, "--width", std::to_string(options.width),
                     "--height", std::to_string(options.height), "--frequency", rate.str(), "--auto",
                     "--packet-size-adjustment", "always", "--features", "PixelFormat=" + pixelFormat, "--duration",
                     std::to_string(duration)});
  std::regex const perSecond(R"(^\s*(\d+) frames/s)");
  std::regex const counter(R"(^(n_missing_frames|n_failures|n_underruns|n_timeouts|n_aborted)\s*=\s*(\d+))");
  std::vector<double> seconds;
  Figures figures;
  // The emulator's CPU time from the end of the first second to the last.
  double emulatorFirst = 0;
  double emulatorLast = 0;
  // And the tool's own (stdbuf runs it in its own process).
  double toolFirst = 0;
  double toolLast = 0;
  auto first = Clock::now();
  auto last = first;
  bool started = false;
  while (auto line = tool.ReadLine(std::chrono::seconds(duration + 30))) {
    std::smatch match;
    if (std::regex_search(*line, match, perSecond)) {
      last = Clock::now();
      emulatorLast = SampleProcess(emulator).cpuSeconds;
      toolLast = SampleProcess(tool.Pid()).cpuSeconds;
      // The first second holds the start.
      if (!started) {
        started = true;
        first = last;
        emulatorFirst = emulatorLast;
        toolFirst = toolLast;
      } else {
        seconds.push_back(std::stod(match[1]));
      }
    } else if (std::regex_search(*line, match, counter)) {
      figures.lost += std::stoull(match[2]);
    }
  }
  double const wall = std::chrono::duration<double>(last - first).count();
  figures.emulatorCpu = CpuShare(emulatorLast - emulatorFirst, wall);
  figures.cpu = CpuShare(toolLast - toolFirst, wall);
  int const status = tool.Stop();
  if (seconds.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("arv-camera-test-0.8 measured nothing (status " + std::to_string(status) + ")");
  }
  double sum = 0;
  for (double s : seconds) sum += s;
  figures.framesPerSecond = sum / static_cast<double>(seconds.size());
  double const bytesPerPixel = pixelFormat == "BayerRG8" ? 1.0 : pixelFormat == "BayerRG12" ? 2.0 : 1.5;
  figures.megabytesPerSecond = figures.framesPerSecond * options.width * options.height * bytesPerPixel / 1e6;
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

#if defined(PELNO_BENCH_OPENCV)
// OpenCV's bilinear demosaic of a mosaic of the same size on one thread, the
// yardstick of a conversion's cost: milliseconds a frame.
double OpenCvMilliseconds(Options const& options, bool twelveBit) {
  cv::setNumThreads(1);
  cv::Mat mosaic(static_cast<int>(options.height), static_cast<int>(options.width), twelveBit ? CV_16UC1 : CV_8UC1);
  cv::randu(mosaic, 0, twelveBit ? 4096 : 256);
  cv::Mat rgb;
  // OpenCV names a mosaic by its second row: RGGB is its "BG".
  cv::cvtColor(mosaic, rgb, cv::COLOR_BayerBG2RGB);
  constexpr int FRAMES = 50;
  auto const start = Clock::now();
  for (int i = 0; i < FRAMES; ++i) cv::cvtColor(mosaic, rgb, cv::COLOR_BayerBG2RGB);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / FRAMES;
}
#endif

// The reader's "counts" line, asked for with SIGUSR1.
struct ReaderCounts {
  uint64_t images = 0;
  uint64_t statuses = 0;
  double received = 0;  // sums of the health's rates
  double published = 0;
  double dropped = 0;
};

ReaderCounts AskCounts(ChildProcess& reader) {
  reader.Signal(SIGUSR1);
  for (;;) {
    auto const line = reader.ReadLine(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the reader does not answer");
    ReaderCounts counts;
    unsigned long long images = 0;
    unsigned long long statuses = 0;
    if (std::sscanf(line->c_str(), "counts %llu %llu %lf %lf %lf", &images, &statuses, &counts.received,
                    &counts.published, &counts.dropped) == 5) {
      counts.images = images;
      counts.statuses = statuses;
      return counts;
    }
  }
}

// Cyclone's socket receive buffer at 4 MB (net.core.rmem_max here) and datagrams of
// up to 64 kB (an image in about a hundred instead of four and a half thousand),
// added to the loopback settings in force.
std::vector<std::string> TunedDds() {
  std::string const tuned =
      "<CycloneDDS><Domain><General><MaxMessageSize>65500B</MaxMessageSize><FragmentSize>65000B</FragmentSize>"
      "</General><Internal><SocketReceiveBufferSize min=\"4MB\"/></Internal></Domain></CycloneDDS>";
  char const* current = std::getenv("CYCLONEDDS_URI");
  return {"CYCLONEDDS_URI=" + (current && *current ? std::string(current) + "," + tuned : tuned)};
}

// The busiest threads over the window, share of one core each: "main" is the
// executor's (the process's first), the SDK's threads carry the program's name.
std::string BusiestThreads(std::vector<pelno::bench::TaskCpu> const& before,
                           std::vector<pelno::bench::TaskCpu> const& after, pid_t pid, double wall) {
  std::vector<std::pair<double, std::string>> busy;
  for (auto const& task : after) {
    double start = 0;
    for (auto const& earlier : before) {
      if (earlier.tid == task.tid) start = earlier.cpuSeconds;
    }
    busy.emplace_back(CpuShare(task.cpuSeconds - start, wall), task.tid == pid ? "main" : task.name);
  }
  std::sort(busy.begin(), busy.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  std::string text;
  for (std::size_t i = 0; i < busy.size() && i < 4 && busy[i].first >= 0.01; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "%s%s %.0f %%", text.empty() ? "" : ", ", busy[i].second.c_str(),
                  busy[i].first * 100);
    text += item;
  }
  return text;
}

// pelno_camera_node as users run it, with a reader as the case places it.
NodeFigures Node(Options const& options, NodeCase const& c, pid_t emulator, std::filesystem::path const& logs,
                 int run) {
  std::string const label = c.output + "-" + c.placement + "-" + std::to_string(run);
  std::vector<std::string> const rosArguments{"--ros-args", "-r", "__ns:=/pelno_camera_bench", "-p",
                                              std::string("camera_ip:=") + ADDRESS, "-p",
                                              "pixel_format:=" + c.output, "-p",
                                              "buffer_size:=" + std::to_string(options.buffered)};
  std::vector<std::string> const environment = c.placement == "dds-tuned" ? TunedDds() : std::vector<std::string>{};
  std::optional<ChildProcess> node;
  if (c.placement != "composed") {
    std::vector<std::string> command{PELNO_CAMERA_NODE_PROGRAM};
    command.insert(command.end(), rosArguments.begin(), rosArguments.end());
    node.emplace(command, ChildProcess::Output::Log, (logs / ("node-" + label + ".log")).string(), environment);
  }
  std::vector<std::string> command{PELNO_CAMERA_BENCH_READER_PROGRAM};
  if (c.placement == "composed") command.push_back("--with-node");
  if (c.placement == "alone") command.push_back("--no-images");
  command.insert(command.end(), rosArguments.begin(), rosArguments.end());
  ChildProcess reader(command, ChildProcess::Output::ReadAndLog, (logs / ("reader-" + label + ".log")).string(),
                      environment);
  auto const ready = reader.ReadLine(std::chrono::seconds(60));
  if (!ready || ready->rfind("ready", 0) != 0) throw std::runtime_error("the node did not come up (" + label + ")");
  pid_t const nodePid = node ? node->Pid() : reader.Pid();
  // Warm-up: the first frames, the buffers' first use, the readers matched.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ReaderCounts const counts0 = AskCounts(reader);
  auto const sample0 = SampleProcess(nodePid);
  auto const threads0 = pelno::bench::SampleThreads(nodePid);
  double const emulator0 = SampleProcess(emulator).cpuSeconds;
  auto const start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  ReaderCounts const counts1 = AskCounts(reader);
  auto const sample1 = SampleProcess(nodePid);
  auto const threads1 = pelno::bench::SampleThreads(nodePid);
  double const wall = std::chrono::duration<double>(Clock::now() - start).count();
  NodeFigures figures;
  figures.emulatorCpu = CpuShare(SampleProcess(emulator).cpuSeconds - emulator0, wall);
  // The health's rates, each over about a second, averaged over the statuses of the window.
  double const statuses = static_cast<double>(counts1.statuses - counts0.statuses);
  if (statuses > 0) {
    figures.published = (counts1.published - counts0.published) / statuses;
    figures.received = (counts1.received - counts0.received) / statuses;
    figures.dropped = (counts1.dropped - counts0.dropped) / statuses;
  }
  figures.read = static_cast<double>(counts1.images - counts0.images) / wall;
  figures.cpu = CpuShare(sample1.cpuSeconds - sample0.cpuSeconds, wall);
  if (figures.published > 0) figures.cpuPerFrameMs = figures.cpu / figures.published * 1000;
  figures.threads = BusiestThreads(threads0, threads1, nodePid, wall);
  if (figures.published > 0) {
    figures.faultsPerFrame =
        static_cast<double>(sample1.minorFaults - sample0.minorFaults) / (figures.published * wall);
  }
  figures.rssStartKiB = sample0.rssKiB;
  figures.rssEndKiB = sample1.rssKiB;
  reader.Stop();
  if (node) node->Stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options const options = Parse(argc, argv);
  try {
    pelno::test::RequireLoopbackOnly();
    // SDK log lines go to a file: the console is the figures'.
    auto const folder = options.logs.empty()
                            ? std::filesystem::temp_directory_path() / ("pelno-camera-bench-" + std::to_string(getpid()))
                            : std::filesystem::path(options.logs);
    std::filesystem::create_directories(folder);
    pelno::sdk::SetLogOutputFolder((folder / "sdk").wstring());
    auto const genicam = pelno::test::WriteEmulatorGenicam(folder, true);
    ChildProcess emulator({PELNO_CAMERA_EMULATOR_PROGRAM, "-i", ADDRESS, "-s", "PELNO-BENCH", "-g", genicam.string()},
                          ChildProcess::Output::Log, (folder / "emulator.log").string());
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    while (!pelno::test::CameraAnswersAt(ADDRESS)) {
      if (Clock::now() > deadline) throw std::runtime_error("the emulator does not answer");
    }
    std::cout << "load before: " << pelno::bench::LoadAverage() << "\nlogs: " << folder.string() << "\n";

    std::vector<NodeCase> nodeCases;
    if (WITH_NODE) {
      for (auto const& output : options.nodeOutputs) {
        OutputFormat(output);
        for (auto const& placement : options.placements) nodeCases.push_back({output, placement});
      }
    } else if (!options.nodeOutputs.empty()) {
      std::cout << "(no node cases: built without ROS 2)\n";
    }
    // arv-camera-test on every camera format a case streams.
    std::vector<std::string> cameraFormats;
    auto const reference = [&](std::string const& output) {
      std::string const format = CameraFormat(output);
      auto const found = std::find(cameraFormats.begin(), cameraFormats.end(), format);
      if (found != cameraFormats.end()) return static_cast<std::size_t>(found - cameraFormats.begin());
      cameraFormats.push_back(format);
      return cameraFormats.size() - 1;
    };
    std::vector<std::size_t> driverReference;
    for (auto const& output : options.outputs) driverReference.push_back(reference(output));
    std::vector<std::size_t> nodeReference;
    for (auto const& c : nodeCases) nodeReference.push_back(reference(c.output));

    std::vector<double> openCv8;
    std::vector<double> openCv12;
    std::vector<std::vector<Figures>> aravis(cameraFormats.size());
    std::vector<std::vector<Figures>> driver(options.outputs.size());
    std::vector<std::vector<NodeFigures>> nodes(nodeCases.size());
    for (int run = 0; run < options.runs; ++run) {
      std::cout << "run " << run + 1 << ", load " << pelno::bench::LoadAverage() << "\n";
#if defined(PELNO_BENCH_OPENCV)
      openCv8.push_back(OpenCvMilliseconds(options, false));
      openCv12.push_back(OpenCvMilliseconds(options, true));
      std::printf("run %d, OpenCV cvtColor on one thread: %.2f ms a frame 8-bit, %.2f ms 16-bit\n", run + 1,
                  openCv8.back(), openCv12.back());
#endif
      for (std::size_t f = 0; f < cameraFormats.size(); ++f) {
        SetUpEmulator(options, cameraFormats[f]);
        Figures const& a = aravis[f].emplace_back(AravisAlone(options, emulator.Pid(), cameraFormats[f]));
        std::printf("run %d, arv-camera-test-0.8, %s: %.1f frames/s, %llu lost, its CPU %.0f %%, emulator CPU %.0f %%\n",
                    run + 1, cameraFormats[f].c_str(), a.framesPerSecond, static_cast<unsigned long long>(a.lost),
                    a.cpu * 100, a.emulatorCpu * 100);
      }
      for (std::size_t c = 0; c < options.outputs.size(); ++c) {
        SetUpEmulator(options);
        Figures const& d = driver[c].emplace_back(Driver(options, options.outputs[c], emulator.Pid()));
        std::printf("run %d, driver, output %s: %.1f frames/s, %.1f MB/s, %llu lost, process CPU %.0f %%, emulator "
                    "CPU %.0f %%\n",
                    run + 1, options.outputs[c].c_str(), d.framesPerSecond, d.megabytesPerSecond,
                    static_cast<unsigned long long>(d.lost), d.cpu * 100, d.emulatorCpu * 100);
      }
      for (std::size_t c = 0; c < nodeCases.size(); ++c) {
        SetUpEmulator(options);
        NodeFigures const& n = nodes[c].emplace_back(Node(options, nodeCases[c], emulator.Pid(), folder, run + 1));
        std::printf("run %d, node, %s, %s: published %.1f frames/s (received %.1f, dropped %.1f), read %.1f, CPU "
                    "%.0f %% (%.1f ms a frame: %s), %.1f page faults a frame, RSS %ld -> %ld MiB, emulator CPU "
                    "%.0f %%\n",
                    run + 1, nodeCases[c].output.c_str(), nodeCases[c].placement.c_str(), n.published, n.received,
                    n.dropped, n.read, n.cpu * 100, n.cpuPerFrameMs, n.threads.c_str(), n.faultsPerFrame,
                    n.rssStartKiB / 1024, n.rssEndKiB / 1024, n.emulatorCpu * 100);
      }
    }
    std::cout << "load after: " << pelno::bench::LoadAverage() << "\n\n";
    std::printf("%ux%u, medians of %d runs of %.0f s\n\n", options.width, options.height, options.runs,
                options.seconds);
    auto const median = [](auto const& figures, auto field) {
      std::vector<double> values;
      for (auto const& f : figures) values.push_back(static_cast<double>(field(f)));
      return Median(values);
    };
    auto const fps = [](Figures const& f) { return f.framesPerSecond; };
    std::printf("| case | frames/s | MB/s | of arv-camera-test | frames lost (all runs) | process CPU | emulator CPU |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t f = 0; f < cameraFormats.size(); ++f) {
      uint64_t lost = 0;
      for (auto const& a : aravis[f]) lost += a.lost;
      std::printf("| arv-camera-test-0.8, %s | %.1f | %.1f | 100 %% | %llu | %.0f %% | %.0f %% |\n",
                  cameraFormats[f].c_str(), median(aravis[f], fps),
                  median(aravis[f], [](Figures const& a) { return a.megabytesPerSecond; }),
                  static_cast<unsigned long long>(lost), median(aravis[f], [](Figures const& a) { return a.cpu; }) * 100,
                  median(aravis[f], [](Figures const& a) { return a.emulatorCpu; }) * 100);
    }
    for (std::size_t c = 0; c < options.outputs.size(); ++c) {
      uint64_t lost = 0;
      for (auto const& d : driver[c]) lost += d.lost;
      double const ref = median(aravis[driverReference[c]], fps);
      std::printf("| driver, output %s | %.1f | %.1f | %.0f %% | %llu | %.0f %% | %.0f %% |\n", options.outputs[c].c_str(),
                  median(driver[c], fps), median(driver[c], [](Figures const& d) { return d.megabytesPerSecond; }),
                  ref > 0 ? median(driver[c], fps) / ref * 100 : 0.0, static_cast<unsigned long long>(lost),
                  median(driver[c], [](Figures const& d) { return d.cpu; }) * 100,
                  median(driver[c], [](Figures const& d) { return d.emulatorCpu; }) * 100);
    }
    if (!openCv8.empty()) {
      std::printf("\nOpenCV 4 cvtColor, bilinear, one thread, same size: %.2f ms a frame BayerRG8 to RGB8, %.2f ms "
                  "16-bit mosaic to RGB16\n",
                  Median(openCv8), Median(openCv12));
    }
    if (!nodeCases.empty()) {
      std::printf("\n| node output, reader | published frames/s | of arv-camera-test | read frames/s | received, dropped "
                  "frames/s | node CPU | CPU a frame | busiest threads (last run) | page faults a frame | RSS end "
                  "(start) |\n");
      std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
      for (std::size_t c = 0; c < nodeCases.size(); ++c) {
        auto const& n = nodes[c];
        double const ref = median(aravis[nodeReference[c]], fps);
        double const published = median(n, [](NodeFigures const& f) { return f.published; });
        char read[32] = "";
        if (nodeCases[c].placement != "alone") {
          std::snprintf(read, sizeof read, "%.1f", median(n, [](NodeFigures const& f) { return f.read; }));
        }
        std::printf("| %s, %s | %.1f | %.0f %% | %s | %.1f, %.1f | %.0f %% | %.1f ms | %s | %.1f | %.0f (%.0f) MiB |\n",
                    nodeCases[c].output.c_str(), nodeCases[c].placement.c_str(), published,
                    ref > 0 ? published / ref * 100 : 0.0, read,
                    median(n, [](NodeFigures const& f) { return f.received; }),
                    median(n, [](NodeFigures const& f) { return f.dropped; }),
                    median(n, [](NodeFigures const& f) { return f.cpu; }) * 100,
                    median(n, [](NodeFigures const& f) { return f.cpuPerFrameMs; }), n.back().threads.c_str(),
                    median(n, [](NodeFigures const& f) { return f.faultsPerFrame; }),
                    median(n, [](NodeFigures const& f) { return f.rssEndKiB; }) / 1024,
                    median(n, [](NodeFigures const& f) { return f.rssStartKiB; }) / 1024);
      }
    }
    emulator.Stop();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "pelno_camera_bench: " << e.what() << "\n";
    return 1;
  }
}
