#pragma once
// Helpers shared by the adapter's operations; not part of the package's interface.

#include <cstdint>
#include <optional>
#include <string>

namespace vexmor::block::azure::internal {

// The upload of Put: 4 MiB blocks, four staged at a time, so at most 16 MiB held per upload.
inline constexpr int64_t kPutBlockSize = 4 << 20;
inline constexpr int kPutConcurrency = 4;

// The ETag of a blob: the hex of its content MD5 when it has one, else its entity tag without
// surrounding quotes and spaces, else "".
std::string calcETag(const std::optional<std::string>& content_md5, const std::optional<std::string>& etag);
// The canonical access tier named by a storage class (any case), or none.
std::optional<std::string> AccessTier(const std::string& storage_class);

}  // namespace vexmor::block::azure::internal

namespace vexmor::block::azure::internal {

// "attachment; filename=..." for the last element of a file name, in the media-type parameter
// forms of RFC 2045 (token or quoted string) and RFC 2231 (for bytes outside printable ASCII).
std::string AttachmentDisposition(const std::string& filename);
// The block id of a part staged through a pre-signed URL: base64 of the part number as text of at
// least eight digits.
std::string presignedPartBlockID(int part_number);

}  // namespace vexmor::block::azure::internal
