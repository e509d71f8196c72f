#include "services/mirroring/mirrors_manager.h"

#include "pkg/api/helpers/errors.h"
#include "platform/text/text.h"
#include "services/mirroring/cycle.h"

namespace vexmor::mirroring {

using repoman::model::Mirror;
using repoman::model::MirrorStatus;
namespace model = repoman::model;

clock::Duration ParseInterval(const logging::Logger& log, const std::string& text, clock::Duration fallback,
                              std::string_view message) {
  auto d = text::ParseDuration(text);
  if (d && *d > clock::Duration::zero()) return *d;
  // A zero or negative interval would spin; it falls back like a malformed one.
  Error err = d ? errors::Errorf("interval must be positive: {}", text) : d.error();
  log.WithField("duration", text).WithError(err).Warn(message);
  return fallback;
}

MirrorsManager::MirrorsManager(const Context& ctx_in, const logging::Logger& logger,
                               std::shared_ptr<db::PromotionController> promotions,
                               std::shared_ptr<repoman::Service> registry, RepositoriesClients source_clients,
                               const Configuration& cfg, std::shared_ptr<RepositoriesVexmorClient> client,
                               std::shared_ptr<clock::Clock> clock)
    : ctx(ctx_in),
      region(cfg.Region),
      repomanService(std::move(registry)),
      promotionController(std::move(promotions)),
      vexmorClient(std::move(client)),
      srcVexmorClients(std::move(source_clients)),
      listMirrorsPage(cfg.ListMirrorsPageSize) {
  auto interval = ParseInterval(logger, cfg.MirrorsManager.ProcessMirrorsIntervalDuration, std::chrono::seconds(20),
                                "Invalid process mirrors duration");
  processMirrorCh = std::make_unique<sync::Ticker>(std::move(clock), interval);
  log = logger.WithFields({{"component", "mirrors_manager"}, {"region", region}});
}

std::unique_ptr<MirrorsManager> NewMirrorsManager(const Context& ctx, const logging::Logger& logger,
                                                  std::shared_ptr<db::PromotionController> promotions,
                                                  std::shared_ptr<repoman::Service> registry,
                                                  RepositoriesClients source_clients, const Configuration& cfg,
                                                  std::shared_ptr<RepositoriesVexmorClient> client,
                                                  std::shared_ptr<clock::Clock> clock) {
  return std::make_unique<MirrorsManager>(ctx, logger, std::move(promotions), std::move(registry),
                                          std::move(source_clients), cfg, std::move(client), std::move(clock));
}

void MirrorsManager::StartSyncChanges() {
  log.Debug("Starting mirror manager");
  while (processMirrorCh->Wait(ctx)) ProcessMirrors();
}

void MirrorsManager::ProcessMirrors() {
  log.Debug("Starting to process mirrors");
  if (!ShouldSyncCycle(ctx, *repomanService, log)) return;
  std::string token;
  do {
    auto page = repomanService->ListRegionMirrors(
        ctx, region, {.Prefix = "", .ContinuationToken = token, .Amount = listMirrorsPage});
    if (!page) {
      log.WithError(page.error()).Error("Failed to list mirrors");
      return;
    }
    log.WithField("mirrors_found", static_cast<int64_t>(page->Mirrors.size())).Debug("Listed mirrors for processing");
    for (const auto& mirror : page->Mirrors) processMirror(mirror);
    token = page->Paginator.NextPageToken;
  } while (!token.empty());
}

void MirrorsManager::processMirror(const Mirror& mirror) {
  auto mlog = log.WithFields({{"mirror", mirror.ID},
                              {"repository", mirror.Name},
                              {"storage_namespace", mirror.StorageNamespace},
                              {"source_region", mirror.SourceRegion},
                              {"source_repository", mirror.SourceRepository},
                              {"status", mirror.Status}});
  if (!UsableMirrorName(mirror, log)) return;
  if (mirror.Status == model::MirrorStatusDeleted) {
    mlog.Info("Mirror is deleted, deleting repository");
    handleDeletedMirror(mirror, mlog);
  } else {
    mlog.Debug("Found mirror");
    handleCreatedMirror(mirror, mlog);
  }
}

void MirrorsManager::changeStatus(const Mirror& mirror, const MirrorStatus& status, const logging::Logger& mlog) {
  if (mirror.Status == status) return;
  if (Error err = repomanService->ChangeMirrorStatus(ctx, mirror.ID, status)) {
    mlog.WithError(err).Error("Failed to change mirror status");
  }
}

namespace {

// The mirror id in the metadata, empty when the repository is no mirror.
std::string MirrorIDOf(const apigen::RepositoryMetadata& metadata) {
  return metadata.Get(model::kMirrorIDMarker).value_or(std::string());
}

const Error ErrNoMetadataRecord =
    errors::Wrap(api::helpers::ErrUnsupportedProtocol, "repository metadata answer without metadata");

// The metadata of a repository on the region's server; none when the server says the repository
// does not exist. A success answer that carries no metadata tells nothing about the repository and
// fails like an unreadable one: taken for an absent repository it would remove the promotion
// requests of whichever mirror owns the name and, for a deleted mirror, its entry while its
// repository may still be there, left behind for good.
Result<std::optional<apigen::RepositoryMetadata>> ReadMetadata(RepositoriesVexmorClient& client, const Context& ctx,
                                                               std::string_view repository) {
  auto metadata = client.GetRepositoryMetadata(ctx, repository);
  if (!metadata) {
    if (IsNotFound(metadata.error())) return std::optional<apigen::RepositoryMetadata>();
    return Fail(metadata.error());
  }
  if (!metadata->has_value()) return Fail(ErrNoMetadataRecord);
  return metadata;
}

}  // namespace

void MirrorsManager::handleCreatedMirror(const Mirror& mirror, const logging::Logger& mlog) {
  auto metadata = ReadMetadata(*vexmorClient, ctx, mirror.Name);
  if (!metadata) {
    mlog.WithError(metadata.error()).Error("Failed to get repository metadata");
    return;
  }
  // The status after creating or marking the repository.
  auto settle = [&](const Error& err) {
    if (err) mlog.WithError(err).Error("Failed to create repository or repository metadata");
    changeStatus(mirror, err ? model::MirrorStatusFailed : model::MirrorStatusCreated, mlog);
  };
  if (!metadata->has_value()) {
    mlog.Info("Creating repository for mirror");
    settle(createRepository(mirror));
    return;
  }
  std::string id = MirrorIDOf(**metadata);
  if (id.empty() && ownUnmarkedRepository(mirror, mlog)) {
    mlog.Info("Marking mirror repository whose creation was interrupted");
    settle(markRepository(mirror));
  } else if (id.empty()) {
    mlog.Warn("Repository is not a mirror");
    changeStatus(mirror, model::MirrorStatusFailed, mlog);
  } else if (id == mirror.ID) {
    if (mirror.Status == model::MirrorStatusCreated) return;
    auto slog = mlog.WithField("previous_status", mirror.Status);
    slog.Info("Changing mirror status to created");
    if (Error err = repomanService->ChangeMirrorStatus(ctx, mirror.ID, model::MirrorStatusCreated)) {
      mlog.WithError(err).Error("Failed to change mirror status");
    } else {
      slog.Info("Mirror status changed to created");
    }
  } else {
    mlog.WithField(model::kMirrorIDMarker, id)
        .Debug("This repository exists for a different mirror, waiting for deletion");
    changeStatus(mirror, model::MirrorStatusInitial, mlog);
  }
}

Error MirrorsManager::createRepository(const Mirror& mirror) {
  auto source = srcVexmorClients.find(mirror.SourceRegion);
  if (source == srcVexmorClients.end() || !source->second) {
    return errors::WithCauses(
        fmt::format("{} couldn't find client for reagion {}", api::helpers::ErrNotFound.Message(), mirror.SourceRegion),
        {api::helpers::ErrNotFound});
  }
  auto wrap = [](const Error& err, std::string_view what, std::string_view name) {
    return errors::WithCauses(fmt::format("{} {}: {}", err.Message(), what, name), {err});
  };
  auto repo = source->second->GetRepository(ctx, mirror.SourceRepository);
  if (!repo) return wrap(repo.error(), "couldn't get source repository", mirror.SourceRepository);
  if (Error err = promotionController->DeleteRepositoryRequests(ctx, mirror.Name)) {
    return wrap(err, "couldn't delete stale promotion requests", mirror.Name);
  }
  // Noted before the repository exists: should the process end before the markers are written,
  // the next cycle finds an unmarked repository and, by this note, knows it for its own.
  if (Error err = repomanService->RecordCreationIntent(ctx, mirror.ID, mirror.Name)) {
    return wrap(err, "couldn't record repository creation", mirror.Name);
  }
  if (Error err = vexmorClient->CreateRepository(ctx, {.name = mirror.Name,
                                                       .storage_namespace = mirror.StorageNamespace,
                                                       .default_branch = repo->DefaultBranch,
                                                       .bare = true,
                                                       .read_only = true})) {
    return wrap(err, "couldn't create repository", mirror.Name);
  }
  if (Error err = markRepository(mirror)) {
    // The repository was made by this very call and carries no markers, so no mirror and nobody
    // else can claim it. Removed, the next cycle starts afresh; should removing fail, the note
    // lets the next cycle finish the marking instead.
    if (Error cleanup = vexmorClient->DeleteRepository(ctx, mirror.Name, /*force=*/true)) {
      log.WithFields({{"mirror", mirror.ID}, {"repository", mirror.Name}})
          .WithError(cleanup)
          .Warn("Failed to delete unmarked mirror repository after metadata failure");
    }
    return err;
  }
  return {};
}

Error MirrorsManager::markRepository(const Mirror& mirror) {
  apigen::RepositoryMetadata markers;
  for (const auto& [k, v] : mirror.GetMetadata()) markers.Set(k, v);
  if (Error err = vexmorClient->SetRepositoryMetadata(ctx, mirror.Name, markers)) {
    return errors::WithCauses(fmt::format("{} couldn't set repository metadata: {}", err.Message(), mirror.Name),
                              {err});
  }
  // Left behind, a note would only ever be read for an unmarked repository of this name; it is
  // cleared so that a later one, made by someone else, is not taken for the mirror's.
  if (Error err = repomanService->ClearCreationIntent(ctx, mirror.ID)) {
    log.WithFields({{"mirror", mirror.ID}, {"repository", mirror.Name}})
        .WithError(err)
        .Warn("Failed to clear repository creation note");
  }
  return {};
}

bool MirrorsManager::ownUnmarkedRepository(const Mirror& mirror, const logging::Logger& mlog) {
  auto noted = repomanService->HasCreationIntent(ctx, mirror.ID, mirror.Name);
  if (!noted) {
    mlog.WithError(noted.error()).Error("Failed to read repository creation note");
    return false;
  }
  if (!*noted) return false;
  // The note says this mirror set out to create the repository; the repository must also be the
  // one it would have made, in the mirror's storage namespace.
  auto repo = vexmorClient->GetRepository(ctx, mirror.Name);
  if (!repo) {
    mlog.WithError(repo.error()).Error("Failed to read unmarked repository");
    return false;
  }
  return repo->StorageNamespace == mirror.StorageNamespace;
}

void MirrorsManager::handleDeletedMirror(const Mirror& mirror, const logging::Logger& mlog) {
  auto metadata = ReadMetadata(*vexmorClient, ctx, mirror.Name);
  if (!metadata) {
    mlog.WithError(metadata.error()).Error("Failed to get repository metadata");
    return;
  }
  if (metadata->has_value()) {
    std::string id = MirrorIDOf(**metadata);
    if (id.empty() && ownUnmarkedRepository(mirror, mlog)) id = mirror.ID;
    if (id.empty()) {
      mlog.Warn("Repository is not a mirror, can't delete it");
    } else if (id == mirror.ID) {
      if (Error err = vexmorClient->DeleteRepository(ctx, mirror.Name, /*force=*/true)) {
        mlog.WithError(err).Error("Failed to delete repository");
        return;
      }
      mlog.Info("Successfully deleted mirror repository");
    } else {
      // The repository and its requests belong to the other mirror.
      mlog.WithField(model::kMirrorIDMarker, id).Warn("Mirror ID in metadata is different from mirror ID in DB");
      mlog.Info("Deleting mirror from DB");
      if (Error err = repomanService->DeleteMirrorPermanently(ctx, mirror.ID)) {
        mlog.WithError(err).Error("Failed to delete mirror from DB");
      }
      return;
    }
  }
  if (Error err = promotionController->DeleteRepositoryRequests(ctx, mirror.Name)) {
    mlog.WithError(err).Error("Failed to delete promotion requests, keeping mirror record to retry");
    return;
  }
  mlog.Info("Deleting mirror from DB");
  if (Error err = repomanService->DeleteMirrorPermanently(ctx, mirror.ID)) {
    mlog.WithError(err).Error("Failed to delete mirror from DB");
  }
}

}  // namespace vexmor::mirroring
