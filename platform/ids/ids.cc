#include "platform/ids/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vexmor::ids {

Error SecureRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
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

}  // namespace vexmor::ids
