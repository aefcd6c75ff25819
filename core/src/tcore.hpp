// The T-CORE@1 package object. Its identity, id and enabled answer are final;
// the validation and the computation over a verified market snapshot are
// added beside it.
#pragma once

#include "runner.hpp"
#include "tcore_manifest.hpp"

namespace tolvek {

class TcorePackage final : public TaskPackage {
public:
    std::string_view id() const override { return TCORE_TASK_ID; }
    std::optional<Package> package() const override { return tcore_package_identity(); }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket& ticket) const override;
    std::expected<RunOutput, TaskError> run(const TaskTicket& ticket) const override;
};

}  // namespace tolvek
