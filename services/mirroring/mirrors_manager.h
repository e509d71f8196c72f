#pragma once
// The mirrors manager: each cycle reconciles the registry's mirrors into this region with the
// repositories of this region's vexmor server. It creates and marks mirror repositories, records
// their status, and removes the repository, promotion requests and entry of a deleted mirror.
// It keeps no state between cycles; every decision is taken again from the registry and the
// repository metadata, so a failed step is retried on a later cycle.

#include <memory>
#include <string>

#include "pkg/logging/logging.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/sync/sync.h"
#include "services/mirroring/configuration.h"
#include "services/mirroring/db/promotion.h"
#include "services/mirroring/vexmor_clients.h"
#include "services/repoman/service.h"

namespace vexmor::mirroring {

class MirrorsManager {
 public:
  MirrorsManager(const Context& ctx, const logging::Logger& logger, std::shared_ptr<db::PromotionController> promotions,
                 std::shared_ptr<repoman::Service> registry, RepositoriesClients source_clients,
                 const Configuration& cfg, std::shared_ptr<RepositoriesVexmorClient> client,
                 std::shared_ptr<clock::Clock> clock);

  // Runs cycles until the context ends; the first one interval after construction.
  void StartSyncChanges();
  // One cycle.
  void ProcessMirrors();

 private:
  void processMirror(const repoman::model::Mirror& mirror);
  void handleCreatedMirror(const repoman::model::Mirror& mirror, const logging::Logger& log);
  void handleDeletedMirror(const repoman::model::Mirror& mirror, const logging::Logger& log);
  Error createRepository(const repoman::model::Mirror& mirror);
  // Writes the mirror markers, then clears the mirror's creation note.
  Error markRepository(const repoman::model::Mirror& mirror);
  // Whether an unmarked repository of the mirror's name is the one this mirror set out to create
  // (its creation note names it and it lies in the mirror's storage namespace).
  bool ownUnmarkedRepository(const repoman::model::Mirror& mirror, const logging::Logger& log);
  void changeStatus(const repoman::model::Mirror& mirror, const repoman::model::MirrorStatus& status,
                    const logging::Logger& log);

  std::unique_ptr<sync::Ticker> processMirrorCh;
  Context ctx;
  std::string region;
  logging::Logger log;
  std::shared_ptr<repoman::Service> repomanService;
  std::shared_ptr<db::PromotionController> promotionController;
  std::shared_ptr<RepositoriesVexmorClient> vexmorClient;
  RepositoriesClients srcVexmorClients;
  int64_t listMirrorsPage;
};

std::unique_ptr<MirrorsManager> NewMirrorsManager(const Context& ctx, const logging::Logger& logger,
                                                  std::shared_ptr<db::PromotionController> promotions,
                                                  std::shared_ptr<repoman::Service> registry,
                                                  RepositoriesClients source_clients, const Configuration& cfg,
                                                  std::shared_ptr<RepositoriesVexmorClient> client,
                                                  std::shared_ptr<clock::Clock> clock = clock::Real());

// The interval of a loop from its text setting; a text that does not parse is logged as a warning
// with `message` and the fallback is used.
clock::Duration ParseInterval(const logging::Logger& log, const std::string& text, clock::Duration fallback,
                              std::string_view message);

}  // namespace vexmor::mirroring
