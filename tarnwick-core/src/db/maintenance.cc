// The maintenance members of the database object (maintenance.h), instantiated for the two stores
// with the operating system's file operations.
#include "db/maintenance.h"

namespace tarnwick {

template Result<void> CoreDatabase<Pager>::checkpoint(const CheckpointLimits&);
template Result<void> CoreDatabase<VecStore>::checkpoint(const CheckpointLimits&);
template Result<void> CoreDatabase<Pager>::compact_to<FileOps>(FileOps&, const std::string&);
template Result<void> CoreDatabase<Pager>::compact_in_place<FileOps>(
    FileOps&, const std::function<void()>&, const std::function<void(std::shared_ptr<void>)>&);
template Result<void> CoreDatabase<Pager>::export_snapshot<FileOps>(FileOps&, const std::string&);
template Result<void> CoreDatabase<VecStore>::export_snapshot<FileOps>(FileOps&,
                                                                       const std::string&);
template Result<void> CoreDatabase<Pager>::restore_snapshot<FileOps>(FileOps&, const std::string&,
                                                                     const std::string&);

}  // namespace tarnwick
