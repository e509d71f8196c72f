/*
 * Opens a table file and hands out its blocks once they are checked. Open runs Load, which goes
 * from the footer to the metaindex to the properties and stops at the first error. Later reads
 * come through ReadBlock, which tries the shared cache before the file. Both paths meet in
 * ReadBlockContents, where bounds and checksum are checked and the contents decompressed. Load has
 * to succeed first, because footer_ supplies the checksum type and the index handle.
 */
#include "platform/sstable/reader.h"

#include "platform/sstable/block_iter.h"
#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"
#include "platform/sstable/iterator.h"

namespace vexmor::sstable {

Reader::Reader(std::unique_ptr<ReadableFile> file, uint64_t file_size)
    : file_(std::move(file)), file_size_(file_size) {}

Reader::~Reader() { (void)Close(); }

Result<std::unique_ptr<Reader>> Reader::Open(std::unique_ptr<ReadableFile> file, std::shared_ptr<BlockCache> cache,
                                             std::string_view file_name) {
  auto size = file->Size();
  // No Reader owns the file yet, so this path closes it itself.
  if (!size) {
    (void)file->Close();
    return Fail(size.error());
  }
  std::unique_ptr<Reader> reader(new Reader(std::move(file), *size));
  if (Error err = reader->Load()) return Fail(err);  // the destructor closes the file
  // The cache is attached after Load succeeds, so a failed open takes no cache id; Load's own
  // reads bypass the cache.
  if (cache != nullptr) {
    reader->cache_id_ = file_name.empty() ? cache->NewId() : cache->FileId(file_name);
    reader->cache_ = std::move(cache);
  }
  return reader;
}

Error Reader::Load() {
  auto footer = ReadFooter(*file_, file_size_);
  if (!footer) return footer.error();
  footer_ = *footer;

  // The metaindex is stored uncompressed; a length that changed on reading means it was not.
  auto meta_contents = ReadBlockContents(footer_.metaindex);
  if (!meta_contents) return meta_contents.error();
  if (meta_contents->size != footer_.metaindex.length) {
    return Corruptf("unexpected metaindex block size {} (handle says {})", meta_contents->size,
                    footer_.metaindex.length);
  }
  auto meta_block = Block::Parse(std::move(*meta_contents), Block::Keys::kPlain);
  if (!meta_block) return meta_block.error();
  auto meta = DecodeMetaIndex(std::move(*meta_block));
  if (!meta) return meta.error();
  meta_ = std::move(*meta);

  if (meta_.properties) {
    auto contents = ReadBlockContents(*meta_.properties);
    if (!contents) return contents.error();
    auto block = Block::Parse(std::move(*contents), Block::Keys::kPlain);
    if (!block) return block.error();
    auto props = DecodeProperties(std::move(*block));
    if (!props) return props.error();
    props_ = std::move(*props);
  }
  // The name is also empty when the table has no properties block, and such a table is accepted.
  const std::string& cmp = props_.comparator_name;
  if (!cmp.empty() && cmp != kComparatorName) {
    return Corruptf("comparator {:?} is not {:?}", cmp, kComparatorName);
  }
  const std::string& merge = props_.merge_operator_name;
  if (!merge.empty() && merge != "nullptr" && merge != kMergeOperatorName) {
    return Corruptf("merge operator {:?} is not {:?}", merge, kMergeOperatorName);
  }
  return {};
}

Result<BlockBuffer> Reader::ReadBlockContents(BlockHandle handle) {
  if (file_ == nullptr) return Fail(errors::New("sstable: reader is closed"));
  // Subtracting from what is left, instead of adding, keeps huge values from wrapping around. In a
  // 100-byte file, offset 90 with length 6 leaves 4 bytes, too few for the type byte and the
  // 4-byte checksum.
  if (handle.offset > file_size_ || handle.length > file_size_ - handle.offset ||
      kBlockTrailerSize > file_size_ - handle.offset - handle.length) {
    return Fail(Corruptf("block {}/{} extends beyond the end of the file ({} bytes)", handle.offset, handle.length,
                         file_size_));
  }
  // This comes before the allocation, so the length in a handle cannot ask for unbounded memory.
  if (handle.length > kMaxUncompressedBlockSize) {
    return Fail(Corruptf("block {}/{} is larger than the limit of {} bytes", handle.offset, handle.length,
                         kMaxUncompressedBlockSize));
  }
  const size_t length = static_cast<size_t>(handle.length);
  // The allocation includes the trailer but the recorded size does not, so an uncompressed block
  // can be returned as it is.
  BlockBuffer raw{std::make_unique_for_overwrite<char[]>(length + kBlockTrailerSize), length};
  if (Error err = file_->ReadAt(handle.offset, std::span<char>(raw.data.get(), length + kBlockTrailerSize))) {
    return Fail(err);
  }
  const char* p = raw.data.get();
  // The checksum covers the contents and the type byte, hence length + 1, and is stored right
  // after them.
  const uint32_t stored = DecodeFixed32(p + length + 1);
  const uint32_t computed = BlockChecksum(footer_.checksum, p, length + 1);
  if (stored != computed) {
    return Fail(Corruptf("checksum mismatch in block at offset {} length {}: stored {:#010x}, computed {:#010x}",
                         handle.offset, handle.length, stored, computed));
  }
  const auto type = static_cast<uint8_t>(p[length]);
  if (type == static_cast<uint8_t>(CompressionType::kNone)) return raw;
  auto out = Decompress(type, std::string_view(p, length));
  if (!out) {
    return Fail(errors::WithCauses(
        fmt::format("block at offset {} length {}: {}", handle.offset, handle.length, out.error().Message()),
        {out.error()}));
  }
  return out;
}

Result<BlockRef> Reader::ReadBlock(BlockHandle handle, BlockKind kind) {
  const Block::Keys keys = kind == BlockKind::kValue ? Block::Keys::kRaw : Block::Keys::kInternal;
  if (cache_ != nullptr) {
    if (BlockRef hit = cache_->Lookup(cache_id_, handle.offset)) {
      // The cache key says nothing of how a block was parsed, so a hit must match the kind asked
      // for.
      if (hit->KeysKind() == keys) return hit;
      return Fail(Corruptf("block at offset {} is read both as a value block and as an entry block", handle.offset));
    }
  }
  auto contents = ReadBlockContents(handle);
  if (!contents) return Fail(contents.error());
  BlockRef block;
  if (keys == Block::Keys::kRaw) {
    block = Block::Raw(std::move(*contents));
  } else {
    auto parsed = Block::Parse(std::move(*contents), keys);
    if (!parsed) return Fail(parsed.error());
    block = std::move(*parsed);
  }
  // Failed reads have returned by now, so they are not cached and the next call goes to the file
  // again.
  if (cache_ != nullptr) cache_->Insert(cache_id_, handle.offset, block);
  return block;
}

Result<std::unique_ptr<Iterator>> Reader::NewIterator() {
  auto index = ReadBlock(footer_.index, BlockKind::kIndex);
  if (!index) return Fail(index.error());
  return std::unique_ptr<Iterator>(new Iterator(*this, std::move(*index)));
}

Error Reader::Close() {
  cache_.reset();
  if (file_ == nullptr) return {};
  // The file is dropped even if closing it fails, so the error is reported once and a second Close
  // returns none.
  Error err = file_->Close();
  file_.reset();
  return err;
}

}  // namespace vexmor::sstable
