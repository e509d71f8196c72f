/*
 * Copies a blob on the service side, which reads the source itself through a pre-signed URL. A
 * synchronous copy is tried first; only when the service refuses it as too large does copyBlob
 * start an asynchronous copy and poll the destination's properties until the status is final, a
 * request fails or the context ends. A context that ends while polling sends an abort for the
 * pending copy before the call returns.
 */
#include <fmt/format.h>

#include "pkg/block/azure/adapter.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::azure {

namespace {

// The one failure of a synchronous copy after which the asynchronous copy may still succeed.
constexpr std::string_view kSyncCopyTooLarge =
    "The source request body for synchronous copy is too large and exceeds the maximum permissible limit";

// "async copy failed: <what>", recognisable as ErrAsyncCopyFailed.
Error AsyncCopyError(std::string_view what) {
  return errors::WithCauses(fmt::format("{}: {}", ErrAsyncCopyFailed.Message(), what), {ErrAsyncCopyFailed});
}

}  // namespace

AdapterOption WithCopyPollInterval(std::chrono::nanoseconds interval) {
  return [interval](Adapter& a) { a.copy_poll_interval_ = interval; };
}

Error Adapter::Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) {
  OperationReport report(Histograms(), "Copy", source.StorageID);
  return report.Track(copyBlob(ctx, source, destination));
}

Error Adapter::copyBlob(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) {
  auto info = resolveBlobURLInfo(destination);
  if (!info) return info.error();
  auto dest = blobClient(*info);
  if (!dest) return dest.error();
  auto source_url = GetPreSignedURL(ctx, source, PreSignModeRead, "");
  if (!source_url) return source_url.error();
  auto copied = dest->CopyFromURL(ctx, source_url->URL);
  if (copied) return {};
  const auto* se = errors::As<ServiceError>(copied.error());
  // The error code alone does not decide: the message must also name the size limit, so any other
  // failure with this code is returned as it is.
  if (se == nullptr || se->ErrorCode != "CannotVerifyCopySource" ||
      copied.error().Message().find(kSyncCopyTooLarge) == std::string::npos) {
    return copied.error();
  }
  const auto log =
      logging::FromContext(ctx).WithFields({{"sourceObj", source.Identifier}, {"destObj", destination.Identifier}});
  log.Debug("Perform async copy");
  auto started = dest->StartCopyFromURL(ctx, source_url->URL);
  if (!started) return started.error();
  // Only the presence of a status is checked here; its value is read from GetProperties in the
  // loop, so even a copy that finished at once costs one interval.
  if (!started->CopyStatus) return AsyncCopyError("failed to get copy status");
  // Last progress seen, for the abort's log line; it stays empty until a poll answers pending.
  std::string progress;
  auto abort = [&] {
    log.WithField("copy_progress", progress).Warn("context canceled, aborting copy");
    // The caller's context has ended; the abort must still reach the service.
    if (Error err = dest->AbortCopyFromURL(context::Background(), started->CopyID)) {
      // A failed abort is only logged: the caller gets the context's error either way.
      log.WithError(err).Error("failed to abort copy");
    }
    return ctx.Err();
  };
  for (;;) {
    if (ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(copy_poll_interval_))) return abort();
    auto props = dest->GetProperties(ctx);
    // A context that ended during the status request leaves the copy as pending as one that ended
    // during the wait.
    if (!props && ctx.Done()) return abort();
    if (!props) return props.error();
    if (!props->CopyStatus) return AsyncCopyError("failed to get copy status");
    const std::string& status = *props->CopyStatus;
    if (status == "failed") return AsyncCopyError("copy status failed");
    if (status == "aborted") return AsyncCopyError("unexpected abort");
    if (status == "pending") {
      progress = props->CopyProgress.value_or("");
      log.WithField("copy_progress", progress).Debug("Copy pending");
      continue;
    }
    if (status == "success") {
      log.WithField("object_properties", fmt::format("{{ETag:{} ContentLength:{}}}", props->ETag.value_or(""),
                                                     props->ContentLength.value_or(0)))
          .Debug("Async copy successful");
      return {};
    }
    // A status outside the four handled above ends the polling rather than looping on it.
    return AsyncCopyError("invalid copy status: " + status);
  }
}

}  // namespace vexmor::block::azure
