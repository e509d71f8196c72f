/*
 * Turns the configured storage type into a ready adapter. The type is lower-cased and matched, the
 * parameters for that type alone are fetched from the configuration, and the adapter is built from
 * them. Local, S3 and Google Cloud Storage have their own build functions, which translate
 * settings into option lists and append the caller's extras; the other types are built in place. A
 * failure at any step is returned at once as an error.
 */
#include "pkg/block/factory/factory.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "pkg/block/azure/adapter.h"
#include "pkg/block/mem/adapter.h"
#include "pkg/block/transient/adapter.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::factory {

namespace {

Result<AdapterPtr> buildLocalAdapter(const Context& ctx, const params::Local& p,
                                     const std::vector<local::AdapterOption>& extra) {
  std::vector<local::AdapterOption> options{local::WithAllowedExternalPrefixes(p.AllowedExternalPrefixes),
                                            local::WithImportEnabled(p.ImportEnabled)};
  options.insert(options.end(), extra.begin(), extra.end());
  auto adapter = local::NewAdapter(p.Path, options);
  if (!adapter) {
    // Wrapping adds the path to the message but keeps the cause, so callers can still test for it
    // with errors::Is.
    return Fail(errors::Wrapf(adapter.error(), "got error opening a local block adapter with path {}", p.Path));
  }
  logging::FromContext(ctx).WithFields({{"type", "local"}, {"path", p.Path}}).Info("initialized blockstore adapter");
  return AdapterPtr(*std::move(adapter));
}

Result<AdapterPtr> buildS3Adapter(const Context& ctx, std::shared_ptr<s3::Collector> collector, const params::S3& p,
                                  const std::vector<s3::AdapterOption>& extra) {
  std::vector<s3::AdapterOption> options{
      s3::WithStatsCollector(std::move(collector)),     s3::WithDiscoverBucketRegion(p.DiscoverBucketRegion),
      s3::WithPreSignedExpiry(p.PreSignedExpiry),       s3::WithDisablePreSigned(p.DisablePreSigned),
      s3::WithDisablePreSignedUI(p.DisablePreSignedUI), s3::WithDisablePreSignedMultipart(p.DisablePreSignedMultipart),
  };
  // Options for empty settings are left out altogether, so the adapter is not handed an empty
  // encryption mode, key ID or endpoint.
  if (!p.ServerSideEncryption.empty()) options.push_back(s3::WithServerSideEncryption(p.ServerSideEncryption));
  if (!p.ServerSideEncryptionKmsKeyID.empty()) {
    options.push_back(s3::WithServerSideEncryptionKmsKeyID(p.ServerSideEncryptionKmsKeyID));
  }
  if (!p.PreSignedEndpoint.empty()) options.push_back(s3::WithPreSignedEndpoint(p.PreSignedEndpoint));
  options.insert(options.end(), extra.begin(), extra.end());
  auto adapter = s3::NewAdapter(ctx, p, options);
  if (!adapter) return Fail(adapter.error());
  logging::FromContext(ctx).WithField("type", "s3").Info("initialized blockstore adapter");
  return AdapterPtr(*std::move(adapter));
}

}  // namespace

Result<gs::ClientPtr> BuildGSClient(const Context&, const params::GS& settings) {
  // The credentials are resolved before a client exists, so missing or unusable ones surface here
  // and not on the first request.
  auto options = gcs::OptionsFromCredentials(settings.CredentialsFile, settings.CredentialsJSON);
  if (!options) return Fail(options.error());
  // The adapter writes each object under an address made for that write (data objects, the part
  // and marker objects of one upload, their composition), so a repeated write stores the same
  // bytes again and cannot overwrite another writer's object: its writes are retried too.
  options->Retry.AlwaysRetryWrites = true;
  return std::make_shared<gcs::Client>(*std::move(options));
}

Result<std::shared_ptr<gs::Adapter>> BuildSingleGSAdapter(const Context& ctx,
                                                          const std::vector<gs::AdapterOption>& extra,
                                                          const params::GS& settings) {
  auto client = BuildGSClient(ctx, settings);
  if (!client) return Fail(client.error());
  std::vector<gs::AdapterOption> options{gs::WithPreSignedExpiry(settings.PreSignedExpiry),
                                         gs::WithDisablePreSigned(settings.DisablePreSigned),
                                         gs::WithDisablePreSignedUI(settings.DisablePreSignedUI)};
  // The two kinds of key exclude each other. A customer-supplied key wins, and a KMS key ID set
  // beside it is ignored without an error.
  if (settings.ServerSideEncryptionCustomerSupplied) {
    options.push_back(gs::WithServerSideEncryptionCustomerSupplied(*settings.ServerSideEncryptionCustomerSupplied));
  } else if (!settings.ServerSideEncryptionKmsKeyID.empty()) {
    options.push_back(gs::WithServerSideEncryptionKmsKeyID(settings.ServerSideEncryptionKmsKeyID));
  }
  // Extras go last, after the options taken from the settings, so the order of this list matters.
  options.insert(options.end(), extra.begin(), extra.end());
  auto adapter = gs::NewAdapter(*std::move(client), options);
  logging::FromContext(ctx).WithField("type", "gs").Info("initialized blockstore adapter");
  return adapter;
}

Result<AdapterPtr> buildAdapter(const Context& ctx, std::shared_ptr<s3::Collector> collector,
                                const config::AdapterConfig& cfg, const FactoryOptions* opts) {
  // Stands in for null opts, so the branches below can read the option lists without checking.
  static const FactoryOptions kNoOptions;
  const FactoryOptions& options = opts != nullptr ? *opts : kNoOptions;
  std::string t = cfg.BlockstoreType();
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF. Only case is normalised: "MEMORY" matches, but " s3" with its leading space does not.
  std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Logged before the type is matched, so an unknown type appears in the log too.
  logging::FromContext(ctx).WithField("type", t).Info("initialize blockstore adapter");
  // Each branch asks only for its own parameters, so the accessors of other types, which may
  // refuse, are never called.
  if (t == "local") {
    auto p = cfg.BlockstoreLocalParams();
    if (!p) return Fail(p.error());
    return buildLocalAdapter(ctx, *p, options.LocalOptions);
  }
  if (t == "s3") {
    auto p = cfg.BlockstoreS3Params();
    if (!p) return Fail(p.error());
    // Only this branch uses the collector; for any other type it is released when the function
    // returns.
    return buildS3Adapter(ctx, std::move(collector), *p, options.S3Options);
  }
  // Two names lead to the same adapter. Like "transient", it reads no parameters from the
  // configuration.
  if (t == "mem" || t == "memory") return AdapterPtr(mem::New(ctx));
  if (t == "transient") return AdapterPtr(std::make_shared<transient::Adapter>());
  // The service's configuration refuses "azure" and "gs" in its accessors, whose error comes first;
  // the Azure adapter logs its own "initialized blockstore adapter" line.
  if (t == "azure") {
    auto p = cfg.BlockstoreAzureParams();
    if (!p) return Fail(p.error());
    // FactoryOptions has no list for Azure, so this adapter is built from its settings alone.
    auto adapter = azure::NewAdapter(ctx, *p);
    if (!adapter) return Fail(adapter.error());
    // Moves the concrete pointer out of its result and converts it to the common adapter pointer.
    return AdapterPtr(*std::move(adapter));
  }
  if (t == "gs") {
    auto p = cfg.BlockstoreGSParams();
    if (!p) return Fail(p.error());
    auto adapter = BuildSingleGSAdapter(ctx, options.GSOptions, *p);
    if (!adapter) return Fail(adapter.error());
    return AdapterPtr(*std::move(adapter));
  }
  // The message shows the lower-cased type, so "Nope" is reported as 'nope'. ErrInvalidAddress is
  // attached as a cause because the text alone would not satisfy errors::Is.
  return Fail(errors::WithCauses(fmt::format("{} '{}' please choose one of {}", ErrInvalidAddress.Message(), t,
                                             "[local s3 azure mem transient gs]"),
                                 {ErrInvalidAddress}));
}

}  // namespace vexmor::block::factory
