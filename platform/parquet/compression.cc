/*
 * Turns page bodies into their stored form and back, with one switch on the codec in each
 * direction. When reading a compressed page, the caller's size fixes the output buffer, and a
 * stream that fills it short or needs more is refused. When writing, the buffer is made at the
 * library's worst-case bound and trimmed to what was written. gzip runs through zlib's stream
 * calls in the two helpers, while snappy and zstd need a single call each. Codecs outside the four
 * handled end in the same unsupported error both ways.
 */
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>
#include <snappy-c.h>

#include "platform/parquet/encoding.h"

namespace vexmor::parquet {
namespace {

Error UnsupportedCodec(Codec codec) { return Unsupported(fmt::format("compression codec {}", CodecName(codec))); }

Result<std::string> Inflate(std::string_view data, size_t size) {
  z_stream z{};
  // 15 + 32: a gzip or zlib header, told apart by the stream itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Fail(errors::New("gzip: cannot start inflate"));
  // The buffer has no slack, so a stream that expands past size runs out of room, ends without
  // Z_STREAM_END and is refused below.
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  // Concatenated members are allowed: restart after each stream end while input remains.
  while (true) {
    rc = inflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0) {
      // The reset keeps next_in and next_out, so the next member's output lands right after the
      // last one's.
      inflateReset(&z);
      continue;
    }
    break;
  }
  size_t produced = out.size() - z.avail_out;
  bool extra = rc != Z_STREAM_END;
  inflateEnd(&z);
  if (extra || produced != size) return Fail(Corrupt("gzip page does not inflate to its size"));
  return out;
}

Result<std::string> Deflate(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip header, the form the format names.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(errors::New("gzip: cannot start deflate"));
  }
  // The input is finished in one deflate call, so the buffer has to hold the whole stream at once.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(errors::New("gzip: deflate did not finish"));
  return out;
}

}  // namespace

Result<std::string> Decompress(Codec codec, std::string_view data, size_t size) {
  switch (codec) {
    case Codec::kUncompressed:
      if (data.size() != size) return Fail(Corrupt("uncompressed page size differs from its data"));
      return std::string(data);
    case Codec::kSnappy: {
      size_t n = 0;
      // The length stands at the front of snappy data, so a wrong size is refused before the
      // buffer is made. In the second call n passes in the capacity and comes back as the bytes
      // written.
      if (snappy_uncompressed_length(data.data(), data.size(), &n) != SNAPPY_OK || n != size) {
        return Fail(Corrupt("snappy page does not match its size"));
      }
      std::string out(size, '\0');
      if (snappy_uncompress(data.data(), data.size(), out.data(), &n) != SNAPPY_OK || n != size) {
        return Fail(Corrupt("snappy page does not decompress"));
      }
      return out;
    }
    case Codec::kGzip: return Inflate(data, size);
    case Codec::kZstd: {
      std::string out(size, '\0');
      size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      // The return value is either a byte count or an error code, so it is tested as an error
      // first.
      if (ZSTD_isError(n) || n != size) return Fail(Corrupt("zstd page does not decompress to its size"));
      return out;
    }
    default: return Fail(UnsupportedCodec(codec));
  }
}

Result<std::string> Compress(Codec codec, std::string_view data) {
  switch (codec) {
    case Codec::kUncompressed: return std::string(data);
    case Codec::kSnappy: {
      size_t n = snappy_max_compressed_length(data.size());
      std::string out(n, '\0');
      if (snappy_compress(data.data(), data.size(), out.data(), &n) != SNAPPY_OK) {
        return Fail(errors::New("snappy: compression failed"));
      }
      out.resize(n);
      return out;
    }
    case Codec::kGzip: return Deflate(data);
    case Codec::kZstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) return Fail(errors::Errorf("zstd: {}", ZSTD_getErrorName(n)));
      out.resize(n);
      return out;
    }
    default: return Fail(UnsupportedCodec(codec));
  }
}

}  // namespace vexmor::parquet
