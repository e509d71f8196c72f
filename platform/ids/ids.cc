/*
 * Draws bytes from the kernel's random source and packs them into printable ids. SecureRandom
 * feeds both generators: NanoID reads fresh bytes for each id, while XID reads them once per
 * process and then relies on the time and an atomic counter.
 */
#include "platform/ids/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vexmor::ids {

Error SecureRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from where it stopped.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("read random bytes: {}", std::strerror(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> NanoID() {
  static constexpr char kAlphabet[] = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[21];
  if (Error err = SecureRandom(bytes, sizeof bytes)) return Fail(err);
  std::string id(sizeof bytes, '\0');
  for (size_t i = 0; i < sizeof bytes; ++i) id[i] = kAlphabet[bytes[i] & 63];
  return id;
}

Result<std::string> XID(std::chrono::system_clock::time_point time) {
  struct Process {
    unsigned char tag[5]{};
    std::atomic<uint32_t> counter{0};
    Error err;
    Process() {
      uint32_t start = 0;
      err = SecureRandom(tag, sizeof tag);
      if (!err) err = SecureRandom(&start, sizeof start);
      counter = start;
    }
  };
  // Initialised once, even with concurrent first calls; a failed read of the random source is kept
  // in err and returned by later calls too.
  static Process process;
  if (process.err) return Fail(process.err);
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  // Only the low 24 bits go into the id, so the counter part repeats after 16777216 ids.
  const uint32_t n = process.counter.fetch_add(1);
  unsigned char raw[12] = {static_cast<unsigned char>(seconds >> 24), static_cast<unsigned char>(seconds >> 16),
                           static_cast<unsigned char>(seconds >> 8), static_cast<unsigned char>(seconds)};
  std::memcpy(raw + 4, process.tag, sizeof process.tag);
  raw[9] = static_cast<unsigned char>(n >> 16);
  raw[10] = static_cast<unsigned char>(n >> 8);
  raw[11] = static_cast<unsigned char>(n);
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string id;
  id.reserve(20);
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char b : raw) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 5) {
      held -= 5;
      id.push_back(kAlphabet[(bits >> held) & 31]);
    }
  }
  // 12 bytes are 96 bits: 19 characters of five bits leave one bit, which is shifted to the top of
  // the 20th.
  if (held > 0) id.push_back(kAlphabet[(bits << (5 - held)) & 31]);
  return id;
}

}  // namespace vexmor::ids
