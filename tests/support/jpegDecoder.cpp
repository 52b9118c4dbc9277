/*
 * Decodes a JPEG file for tests with libjpeg into a caller-sized RGB buffer, and also records
 * header facts: size, component count, sampling factors, the first entry of quantisation table 0,
 * and whether the bytes hold an SOF0 marker. DecodeJpegFile reads the file, fills a DecodeJob and
 * hands it to RunDecode. Any libjpeg error longjmps back into RunDecode, which then returns false.
 * The decompressor is destroyed once, in DecodeJpegFile, on both outcomes.
 */
#include "support/jpegDecoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace pelno::test {

namespace {

// The manager must stay the first member: libjpeg hands back a pointer to it, and DecodeErrorExit
// casts that pointer to the whole record.
struct DecodeErrorRecord {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error exit, which would end the process. It jumps back to the setjmp
// in RunDecode instead.
[[noreturn]] void DecodeErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<DecodeErrorRecord*>(cinfo->err)->jump, 1);
}

// Plain C data only: the decoder may jump back into the frame that works on it.
struct DecodeJob {
  jpeg_decompress_struct decompressor;
  DecodeErrorRecord error;
  unsigned char const* bytes;
  unsigned long size;
  unsigned char* pixels;
  std::size_t capacity;
  // Copied while the header is at hand: libjpeg frees its component table at the end.
  int lumaDcQuant;
  int components;
  int sampling[MAX_COMPONENTS][2];
};

bool RunDecode(DecodeJob& job) {
  job.decompressor.err = jpeg_std_error(&job.error.manager);
  job.error.manager.error_exit = DecodeErrorExit;
  // Set before jpeg_create_decompress, so errors from every later libjpeg call land here and yield
  // false.
  if (setjmp(job.error.jump) != 0) return false;
  jpeg_create_decompress(&job.decompressor);
  jpeg_mem_src(&job.decompressor, job.bytes, job.size);
  jpeg_read_header(&job.decompressor, TRUE);
  job.lumaDcQuant = job.decompressor.quant_tbl_ptrs[0]->quantval[0];
  job.components = job.decompressor.num_components;
  for (int c = 0; c < job.components && c < MAX_COMPONENTS; ++c) {
    job.sampling[c][0] = job.decompressor.comp_info[c].h_samp_factor;
    job.sampling[c][1] = job.decompressor.comp_info[c].v_samp_factor;
  }
  // Asking for RGB output makes every output pixel three bytes, which the stride below relies on.
  job.decompressor.out_color_space = JCS_RGB;
  jpeg_start_decompress(&job.decompressor);
  std::size_t const stride = static_cast<std::size_t>(job.decompressor.output_width) * 3;
  // Output size is known only after jpeg_start_decompress. For example, 640 x 480 needs 1920 * 480
  // = 921600 bytes. Returning early skips jpeg_finish_decompress; the caller's destroy frees the
  // state.
  if (stride * job.decompressor.output_height > job.capacity) return false;
  while (job.decompressor.output_scanline < job.decompressor.output_height) {
    JSAMPROW row = job.pixels + job.decompressor.output_scanline * stride;
    jpeg_read_scanlines(&job.decompressor, &row, 1);
  }
  jpeg_finish_decompress(&job.decompressor);
  return true;
}

std::vector<std::uint8_t> ReadFileBytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

DecodedJpeg DecodeJpegFile(std::string const& path, std::size_t capacity) {
  std::vector<std::uint8_t> const bytes = ReadFileBytes(path);
  DecodedJpeg out;
  // The buffer keeps `capacity` bytes whatever the picture's size; the decoded rows fill it from
  // the front.
  out.rgb.resize(capacity);
  DecodeJob job{};
  job.bytes = bytes.data();
  job.size = bytes.size();
  job.pixels = out.rgb.data();
  job.capacity = capacity;
  out.ok = RunDecode(job);
  if (out.ok) {
    jpeg_decompress_struct const& d = job.decompressor;
    out.width = d.image_width;
    out.height = d.image_height;
    out.components = job.components;
    for (int c = 0; c < job.components && c < MAX_COMPONENTS; ++c) {
      out.sampling.emplace_back(job.sampling[c][0], job.sampling[c][1]);
    }
    out.lumaDcQuant = job.lumaDcQuant;
    std::uint8_t const sof0[] = {0xFF, 0xC0};
    // A plain byte search over the whole file: any FF C0 pair counts.
    out.baseline = std::search(bytes.begin(), bytes.end(), std::begin(sof0), std::end(sof0)) != bytes.end();
  }
  jpeg_destroy_decompress(&job.decompressor);
  return out;
}

}  // namespace pelno::test
