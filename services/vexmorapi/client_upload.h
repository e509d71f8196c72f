#pragma once
// Uploads of an object through the vexmor server: the object is sent as a multipart form, produced
// by a writer thread into a bounded pipe while the transport sends what it has, so an object of any
// size passes through a fixed amount of memory.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/apiruntime/http.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/vexmorapi/source.h"

namespace vexmor::api::apigen {
class ClientWithResponsesInterface;
struct ObjectStats;
}  // namespace vexmor::api::apigen

namespace vexmor::vexmorapi {

using Metadata = std::map<std::string, std::string>;

// Writes the object read from reader to path of branch through the server (UploadObject), as the
// file field "content" of a multipart form; metadata travels as headers (MetadataHeaderEditor). The
// 201 record, or ErrUnsupportedProtocol for any other answer, error statuses included; a failure
// before an answer (the reader's included) as it is. The form starts again from the reader's
// present position when the transport retries, so it is never held whole in memory.
Result<api::apigen::ObjectStats> ClientUpload(const Context& ctx, api::apigen::ClientWithResponsesInterface& client,
                                              std::string_view repository, std::string_view branch,
                                              const std::optional<Metadata>& metadata, std::string_view path,
                                              std::string_view content_type, ReadSeeker& reader);

// The editor that sends each metadata entry as a header: a key beginning (in lower case) with
// "::vexmor::" as "X-Vexmor-Internal-<rest>", any other as "X-Vexmor-Meta-<key>", names in
// canonical form.
api::apiruntime::RequestEditorFn MetadataHeaderEditor(Metadata metadata);

// The form of ClientUpload as a request body: one part, the file field "content" named file_name,
// with the part headers the content type asks for, closed by the final boundary. A writer thread,
// started by the first Read, copies reader into a pipe of pipe_bytes; Read takes from it. A read
// failure of reader becomes the body's read failure. Rewind starts the form again from reader's
// position at construction. Close (also on destruction) stops and joins the writer.
std::shared_ptr<api::apiruntime::BodyReader> NewUploadFormBody(ReadSeeker& reader, std::string boundary,
                                                               std::string_view file_name,
                                                               std::string_view content_type,
                                                               size_t pipe_bytes = size_t{1} << 20);

// The part headers of the file field: "Content-Disposition" with "filename" and "name" in
// parameter order, quoted only when needed, and the content type; with no content type the form
// writer's standard ones, both values always quoted, and "application/octet-stream".
std::string FilePartHeaders(std::string_view file_name, std::string_view content_type);

// The last element of path: "." for an empty one, trailing "/" ignored, "/" for slashes alone.
std::string BaseName(std::string_view path);

}  // namespace vexmor::vexmorapi
