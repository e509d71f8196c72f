// Open and iterate a table made of arbitrary bytes: any outcome but a crash, an out-of-bounds read,
// a leak or an unbounded allocation is acceptable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sstable/block_cache.h"
#include "platform/sstable/iterator.h"
#include "platform/sstable/reader.h"

using namespace vexmor::sstable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small cache, so cached and uncached reads of the same block both happen.
  static const auto cache = BlockCache::New(size_t{64} << 10);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto reader = Reader::Open(NewMemFile(bytes), cache);
  if (!reader) return 0;
  if (auto it = (*reader)->NewIterator()) {
    for (int n = 0; n < 100000 && (*it)->Next(); ++n) (void)(*it)->Value();
    (void)(*it)->Close();
  }
  // Seek to a key taken from the input, so seeks reach every block.
  if (auto it = (*reader)->NewIterator()) {
    std::string target = bytes.substr(size / 2, 16);
    if ((*it)->SeekGE(target)) {
      (void)(*it)->Value();
      (void)(*it)->Next();
    }
    (void)(*it)->Close();
  }
  (void)(*reader)->Close();
  return 0;
}
