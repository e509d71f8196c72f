/*
 * Fills buffers from the kernel's getrandom and turns random UUID bytes into hexadecimal upload
 * ids.
 */
#include "pkg/block/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <uuid/uuid.h>

#include "pkg/block/digest.h"

namespace vexmor::block {

Error RandomBytes(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("read random source: {}", std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // written.
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string NewUploadID() {
  uuid_t id;
  uuid_generate_random(id);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof(id)));
}

}  // namespace vexmor::block
