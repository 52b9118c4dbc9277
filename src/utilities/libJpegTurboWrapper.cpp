#include "utilities/libJpegTurboWrapper.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <jpeglib.h>

#include "pelno/sdk/utilities.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::utilities {

namespace {

constexpr std::uint32_t MAX_ROWS_PER_WRITE = 1080;
constexpr std::uint32_t LARGEST_POWER_OF_TWO_BATCH = 1024;

// The hook finds the jump buffer and the message through the error manager
// pointer, so the manager must come first. The message is kept here, per
// call, so that saves failing at the same time never share a buffer.
struct ErrorRecord {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
static_assert(std::is_standard_layout_v<ErrorRecord> && offsetof(ErrorRecord, manager) == 0,
              "the error manager must start the error record");

// Everything the frame that calls setjmp works on. Plain C data only, so the
// jump back skips no destructor, and kept in memory behind a reference, so no
// value the error path reads can be clobbered by the jump.
struct Job {
  jpeg_compress_struct compressor;
  ErrorRecord error;
  JDIMENSION width;
  JDIMENSION height;
  std::uint8_t const* data;
  JSAMPROW* rows;
  JDIMENSION rowsPerWrite;
  FILE* file;
  int quality;
  bool chromaSubsampling;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Safe on a compressor that was never created: the job starts zeroed.
struct CompressorDestroyer {
  void operator()(jpeg_compress_struct* compressor) const { jpeg_destroy_compress(compressor); }
};

// A size beyond 32 bits saturates so that libjpeg's own size check refuses it,
// instead of a wrapped-around size producing a wrong picture.
JDIMENSION ToJpegDimension(std::size_t value) {
  constexpr std::size_t largest = std::numeric_limits<JDIMENSION>::max();
  return static_cast<JDIMENSION>(value > largest ? largest : value);
}

// False when libjpeg reported a fatal error; its text is then in job.error.message.
bool Compress(Job& job) {
  job.compressor.err = jpeg_std_error(&job.error.manager);
  job.error.manager.error_exit = jpegErrorExit;
  if (setjmp(job.error.jump) != 0) return false;

  jpeg_create_compress(&job.compressor);
  job.compressor.image_width = job.width;
  job.compressor.image_height = job.height;
  job.compressor.input_components = 3;
  job.compressor.in_color_space = JCS_EXT_RGB;
  jpeg_set_defaults(&job.compressor);
  jpeg_set_quality(&job.compressor, job.quality, TRUE);
  int const lumaFactor = job.chromaSubsampling ? 2 : 1;
  job.compressor.comp_info[0].h_samp_factor = lumaFactor;
  job.compressor.comp_info[0].v_samp_factor = lumaFactor;
  jpeg_stdio_dest(&job.compressor, job.file);
  jpeg_start_compress(&job.compressor, TRUE);

  std::size_t const stride = static_cast<std::size_t>(job.width) * 3;
  while (job.compressor.next_scanline < job.compressor.image_height) {
    std::size_t const first = job.compressor.next_scanline;
    for (JDIMENSION r = 0; r < job.rowsPerWrite; ++r) {
      // libjpeg only reads the rows; its row type is merely not const.
      job.rows[r] = const_cast<JSAMPROW>(job.data + (first + r) * stride);
    }
    jpeg_write_scanlines(&job.compressor, job.rows, job.rowsPerWrite);
  }
  jpeg_finish_compress(&job.compressor);
  return true;
}

}  // namespace

void jpegErrorExit(jpeg_common_struct* cinfo) {
  auto* record = reinterpret_cast<ErrorRecord*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, record->message);
  std::longjmp(record->jump, 1);
}

std::uint32_t JpegRowsPerWrite(std::uint32_t height) {
  if (height % MAX_ROWS_PER_WRITE == 0) return MAX_ROWS_PER_WRITE;
  for (std::uint32_t rows = LARGEST_POWER_OF_TWO_BATCH; rows > 1; rows /= 2) {
    if (height % rows == 0) return rows;
  }
  return 1;
}

bool LibJpegTurboWrapper::SaveImageAsRGB8(image const& img, std::wstring const& path, int quality,
                                          bool chromaSubsampling) {
  std::string const narrowPath = ConvertWideToOrdinary(path, WIDE_UTF32, ORDINARY_UTF8);
  std::unique_ptr<FILE, FileCloser> file(std::fopen(narrowPath.c_str(), "wb"));
  if (!file) throw std::runtime_error("Could not write to file. Failed to open file.");

  Job job{};
  job.width = ToJpegDimension(img.width);
  job.height = ToJpegDimension(img.height);
  job.data = img.data;
  job.rowsPerWrite = JpegRowsPerWrite(job.height);
  std::vector<JSAMPROW> rows(job.rowsPerWrite);
  job.rows = rows.data();
  job.file = file.get();
  job.quality = quality;
  job.chromaSubsampling = chromaSubsampling;
  // Declared after the file, so the compressor is released first on every path.
  std::unique_ptr<jpeg_compress_struct, CompressorDestroyer> compressor(&job.compressor);

  if (!Compress(job)) {
    PELNO_LOG(pelno::sdk::ERROR, L"Error in libJpeg." + WidenLeniently(job.error.message));
    throw std::runtime_error("Error in libjpeg");
  }
  compressor.reset();
  // libjpeg has flushed the stream; a failing close still means the file may be incomplete.
  if (std::fclose(file.release()) != 0) throw std::runtime_error("Could not write to file. Failed to close file.");
  return true;
}

}  // namespace pelno::utilities
